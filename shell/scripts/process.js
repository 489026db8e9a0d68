// Application exit and relaunch.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  b.process = {
    exit: function (code) { return b.core.invoke('process:exit', { code: code === undefined ? 0 : code }); },
    // Ends the servers and starts the installed program afresh; settles only
    // when that cannot be done.
    relaunch: function () { return b.core.invoke('process:restart', {}); },
  };
})();
