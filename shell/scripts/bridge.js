// The page bridge: the one global object through which a page reaches the
// program's commands, events and the window shell's services. Every call is
// one script message with a reply; the shell decides who may call what.
(function () {
  'use strict';
  if (window.__LUMEVRA__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.lumevra;
  if (!channel) return;
  // In the launcher's own document the shell wraps this script and hands it a
  // key that every message carries; no frame and no page of another address
  // ever sees it, and their calls are refused.
  /* global __lumevraKey */
  const key = typeof __lumevraKey === 'string' ? __lumevraKey : undefined;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  // Resolves with the JSON answer; rejects with the error text, a plain string.
  function invoke(cmd, args) {
    let message;
    try {
      if (isBytes(args)) {
        message = JSON.stringify({ key: key, cmd: String(cmd), bytes: true });
      } else {
        message = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(function (text) {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  }

  const listeners = new Map();  // event name -> Map(id -> handler)

  function listen(event, handler) {
    return invoke('event:listen', { event: String(event) }).then(function (id) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function unlisten() {
        const m = listeners.get(event);
        if (m) m.delete(id);
        return invoke('event:unlisten', { event: String(event), id: id });
      };
    });
  }

  // Called by the shell when it emits an event to the page.
  function dispatch(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of m) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Channels: the shell sends messages for one call (an update download's
  // progress) to the handler the page opened for it.
  const channels = new Map();  // id -> handler
  let nextChannel = 1;

  function openChannel(handler) {
    const id = nextChannel++;
    channels.set(id, handler);
    return id;
  }

  function closeChannel(id) {
    channels.delete(id);
  }

  // Called by the shell with one message of a channel.
  function deliver(id, message) {
    const handler = channels.get(id);
    if (!handler) return;
    try {
      handler(message);
    } catch (e) {
      console.error(e);
    }
  }

  function op(name) {
    return function (args) { return invoke(name, args); };
  }

  const bridge = {
    core: { invoke: invoke, openChannel: openChannel, closeChannel: closeChannel },
    event: {
      listen: listen,
      emit: function (event, payload) { return invoke('event:emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke('event:emit_to', { target: target, event: event, payload: payload });
      },
    },
    app: {
      getName: op('app:name'),
      getVersion: op('app:version'),
      getIdentifier: op('app:identifier'),
    },
    window: {
      title: op('window:title'),
      setTitle: function (title) { return invoke('window:set_title', { title: title }); },
      close: op('window:close'),
      setFocus: op('window:set_focus'),
      toggleMaximize: op('window:toggle_maximize'),
      isMaximized: op('window:is_maximized'),
      isMinimized: op('window:is_minimized'),
      isVisible: op('window:is_visible'),
      isFocused: op('window:is_focused'),
      innerSize: op('window:inner_size'),
      outerSize: op('window:outer_size'),
      scaleFactor: op('window:scale_factor'),
      minimize: op('window:minimize'),
      maximize: op('window:maximize'),
    },
  };
  Object.defineProperty(bridge, '__dispatch', { value: dispatch });
  Object.defineProperty(bridge, '__channel', { value: deliver });
  Object.defineProperty(window, '__LUMEVRA__', { value: bridge, enumerable: false });
})();
