// Writing to the application's log from a page.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  function at(level) {
    return function (message) {
      return b.core.invoke('log:log', { level: level, message: String(message) });
    };
  }
  b.log = { error: at(1), warn: at(2), info: at(3), debug: at(4), trace: at(5) };
})();
