// Application updates: check, then download and install by the id the check
// gave. Download progress comes back on a channel of the bridge while the
// download runs.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;

  // Runs one updater call with `onEvent` listening on a channel of its own.
  function withProgress(op, rid, onEvent) {
    if (typeof onEvent !== 'function') return b.core.invoke(op, { rid: rid });
    const channel = b.core.openChannel(onEvent);
    return b.core.invoke(op, { rid: rid, channel: channel }).finally(function () {
      b.core.closeChannel(channel);
    });
  }

  function update(meta) {
    const rid = meta.rid;
    return {
      version: meta.version,
      currentVersion: meta.currentVersion,
      notes: meta.notes,
      date: meta.date,
      download: function (onEvent) { return withProgress('updater:download', rid, onEvent); },
      install: function () { return b.core.invoke('updater:install', { rid: rid }); },
      downloadAndInstall: function (onEvent) { return withProgress('updater:download_and_install', rid, onEvent); },
    };
  }

  b.updater = {
    // Resolves with null when there is no update.
    check: function () {
      return b.core.invoke('updater:check', {}).then(function (meta) { return meta ? update(meta) : null; });
    },
  };
})();
