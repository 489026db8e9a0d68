// Opening addresses with the system's default handler. Links meant for a new
// window open there instead of replacing the page.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  b.opener = {
    openUrl: function (url, openWith) {
      const args = { url: String(url) };
      if (openWith !== undefined) args.with = openWith;
      return b.core.invoke('opener:open_url', args);
    },
    revealItemInDir: function (path) {
      return b.core.invoke('opener:reveal_item_in_dir', { path: String(path) });
    },
  };
  const protocols = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!protocols.includes(url.protocol)) return;
    e.preventDefault();
    b.opener.openUrl(url.href).catch(function (err) { console.error(err); });
  });
})();
