/*
 * Carries a page's command call to native code and brings the answer back, as two scripts that
 * meet only through messages on the window. invoke posts the call with a numeric id, the relay
 * passes its text to the native handler, and the reply comes back under the same id to settle the
 * waiting promise. The CALL and REPLY strings must stay the same in both scripts, or calls wait
 * forever.
 */
#include "bridge/bridge_scripts.h"

namespace tessary {

// A first call invoke("x") posts id 1 with the text {"cmd":"x","payload":null}. An entry leaves
// `pending` before its promise settles, so a second reply with that id is ignored. A payload that
// JSON.stringify refuses, such as a cyclic one, rejects at once and posts nothing. The properties
// are neither writable nor configurable, so later page code cannot replace them.
const char* const kBridgePageScript = R"JS((() => {
  const CALL = "tessary-bridge:call";
  const REPLY = "tessary-bridge:reply";
  const pending = new Map();
  let nextId = 1;
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== location.origin) return;
    const m = event.data;
    if (m === null || typeof m !== "object" || m.type !== REPLY) return;
    const call = pending.get(m.id);
    if (call === undefined) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.value);
    else call.reject(m.error);
  });
  function invoke(cmd, payload) {
    return new Promise((resolve, reject) => {
      if (typeof cmd !== "string") {
        reject("invalid bridge call: the command name must be a text");
        return;
      }
      let message;
      try {
        message = JSON.stringify({ cmd, payload: payload === undefined ? null : payload });
      } catch (error) {
        reject("invalid payload for " + cmd + ": " + String(error && error.message));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      window.postMessage({ type: CALL, id, message }, location.origin);
    });
  }
  const bridge = Object.freeze({ invoke });
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, enumerable: false, writable: false, configurable: false });
  define("__TESSARY__", Object.freeze({ core: bridge }));
  define("__TESSARY_INTERNALS__", bridge);
})();)JS";

// The native side answers with JSON text, which is parsed here so that the caller's promise gets a
// value; a rejection is reduced to its message text. A call without a numeric id or a text message
// is dropped without a reply.
const char* const kBridgeRelayScript = R"JS((() => {
  const CALL = "tessary-bridge:call";
  const REPLY = "tessary-bridge:reply";
  const handler = window.webkit.messageHandlers.tessary;
  window.addEventListener("message", (event) => {
    // Only the top page itself may call: never a child frame, never another origin.
    if (event.source !== window || event.origin !== location.origin) return;
    const m = event.data;
    if (m === null || typeof m !== "object" || m.type !== CALL) return;
    if (typeof m.id !== "number" || typeof m.message !== "string") return;
    const answer = (reply) =>
      window.postMessage(Object.assign({ type: REPLY, id: m.id }, reply), location.origin);
    handler.postMessage(m.message).then(
      (text) => answer({ ok: true, value: JSON.parse(text) }),
      (error) => answer({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
  });
  // Only this world sees the function, so only pages the bridge serves get the shell's notices.
  globalThis.tessaryBridgeNotify = (name, value) =>
    window.postMessage({ type: "tessary-bridge:event", name, value }, location.origin);
})();)JS";

}  // namespace tessary
