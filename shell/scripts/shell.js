// Opening an address through the shell service, and links whose target is a
// new window.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  b.shell = {
    open: function (path, openWith) {
      const args = { path: String(path) };
      if (openWith !== undefined) args.with = openWith;
      return b.core.invoke('shell:open', args);
    },
  };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    b.shell.open(href).catch(function (err) { console.error(err); });
  });
})();
