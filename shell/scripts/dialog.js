// Native dialogs. The page's own alert and confirm are answered natively by
// the window shell, so they need nothing here.
(function () {
  'use strict';
  const b = window.__LUMEVRA__;
  if (!b) return;
  b.dialog = {
    message: function (message, options) {
      return b.core.invoke('dialog:message', Object.assign({ message: String(message) }, options || {}));
    },
    ask: function (message, options) {
      return b.core.invoke('dialog:message',
        Object.assign({ message: String(message), buttons: 'YesNo' }, options || {}));
    },
    confirm: function (message, options) {
      return b.core.invoke('dialog:message',
        Object.assign({ message: String(message), buttons: 'OkCancel' }, options || {}));
    },
    open: function (options) { return b.core.invoke('dialog:open', options || {}); },
    save: function (options) { return b.core.invoke('dialog:save', options || {}); },
  };
})();
