// Application exit.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  b.process = {
    exit: function (code) { return b.core.invoke('process:exit', { code: code === undefined ? 0 : code }); },
  };
})();
