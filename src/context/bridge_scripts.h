#pragma once
// The page scripts that give pages of the embedded files the bridge object
// window.__LARKSPUR__ (core.invoke, event.listen/unlisten/emit).

#include <string_view>

namespace larkspur {

// The message channel the bridge posts to.
inline constexpr std::string_view kBridgeChannel = "larkspur";

// A prefix of the global the shell calls to deliver events; the key follows it,
// so a page without the key cannot define a receiver.
inline constexpr std::string_view kDeliverPrefix = "__larkspur_deliver_";

// A function expression; the shell calls it with the per-process key (a JSON
// string) so that only this script knows the key.
inline constexpr std::string_view kBridgeScript = R"JS((function (key) {
  "use strict";
  if (window.__LARKSPUR__ || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers.larkspur;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse, stringify = JSON.stringify;
  let nextId = 1;
  function invoke(cmd, args) {
    let text;
    try {
      // The key leads, so that the shell refuses any other message from its first bytes.
      text = stringify({ key: key, id: nextId++, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(function (answer) {
      const reply = parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  const listeners = new Map();  // event -> Map(id -> handler)
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler is not a function");
    return invoke("plugin:event|listen", { event: String(event) }).then(function (id) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    });
  }
  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, "__larkspur_deliver_" + key, {
    value: function (event, payloadText) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      const payload = parse(payloadText);
      handlers.forEach(function (handler, id) {
        try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
      });
    },
  });
  const bridge = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
  };
  Object.defineProperty(window, "__LARKSPUR__", { value: bridge, configurable: false });
}))JS";

// The process plugin's member of the bridge object, added when the object exists.
inline constexpr std::string_view kProcessPluginScript = R"JS((function () {
  "use strict";
  const bridge = window.__LARKSPUR__;
  if (!bridge || bridge.process) return;
  const invoke = bridge.core.invoke;
  bridge.process = Object.freeze({
    spawn: function (args) { return invoke("plugin:shell|spawn", args); },
    kill: function (args) { return invoke("plugin:shell|kill", args); },
    stdinWrite: function (args) { return invoke("plugin:shell|stdin_write", args); },
  });
})();)JS";

}  // namespace larkspur
