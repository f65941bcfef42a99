/*
 * Two JavaScript function bodies, held as raw string literals, that run inside the web page and
 * report back to the native shell. The first runs its checks one after another, and each adds a
 * name, a pass flag and a detail to one shared list, returned as JSON text at the end. A failing
 * or hanging check becomes a failed entry instead of ending the script, so later checks still run.
 * The checks reach native code through the page's bridge objects and the network through the
 * loopback server. The second watches the document until a first screen exists and then waits for
 * it to be drawn.
 */
#include "self_test/probe_script.h"

namespace tessary {

// A check passes when its function returns and fails when it throws, rejects or exceeds its 10 s
// share. The "kv" store is created just in onupgradeneeded at version 1, so a further store needs
// a higher version. inStore resolves when the transaction completes, not when the request
// succeeds, so a written value is committed before the next read. The last check must read its
// three markers before writing them, or it would find its own. With expectPersisted "yes" and the
// IndexedDB marker absent, it fails with "lost after restart: IndexedDB"; with "no" the same state
// passes and leaves markers behind.
const char* const kSelfTestProbe = R"JS(
// Long enough for a cold IndexedDB open or a first connection on a loaded machine.
const CHECK_TIMEOUT_MS = 10000;
// How long a forged call from the foreign frame gets to be (wrongly) answered.
const FRAME_WAIT_MS = 1500;
const MARK = "tessary.selfTest.persisted";
const results = [];
const message = (e) => String(e && e.message !== undefined ? e.message : e);
const withTimeout = (promise, ms, what) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(() => reject(new Error(what + " timed out")), ms))]);
const check = async (name, fn) => {
  try {
    const detail = await withTimeout(Promise.resolve().then(fn), CHECK_TIMEOUT_MS, name);
    results.push({ name, ok: true, detail: String(detail ?? "") });
  } catch (error) {
    results.push({ name, ok: false, detail: message(error) });
  }
};
const rejection = async (promise) => {
  try { await promise; } catch (error) { return message(error); }
  throw new Error("resolved instead of rejecting");
};
const invoke = (cmd, payload) => {
  const bridge = window.__TESSARY__;
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== "function") {
    throw new Error("window.__TESSARY__.core.invoke is missing");
  }
  return bridge.core.invoke(cmd, payload);
};
const openDb = () => new Promise((resolve, reject) => {
  const request = indexedDB.open("tessary-self-test", 1);
  request.onupgradeneeded = () => request.result.createObjectStore("kv");
  request.onsuccess = () => resolve(request.result);
  request.onerror = () => reject(request.error);
});
const inStore = (db, mode, fn) => new Promise((resolve, reject) => {
  const tx = db.transaction("kv", mode);
  const request = fn(tx.objectStore("kv"));
  tx.oncomplete = () => resolve(request.result);
  tx.onerror = () => reject(tx.error);
});

await check("client rendered", () => new Promise((resolve) => {
  const root = document.getElementById("root");
  if (root === null) throw new Error("no #root element");
  const done = () => resolve(document.title + ", " + root.childElementCount + " root element(s)");
  if (root.firstChild !== null) { done(); return; }
  new MutationObserver((_, observer) => {
    if (root.firstChild !== null) { observer.disconnect(); done(); }
  }).observe(root, { childList: true });
}));

await check("agent_host_status members", async () => {
  const status = await invoke("agent_host_status");
  const keys = Object.keys(status).join(",");
  if (keys !== "available,running,config_path,exe_path,error,last_exit") throw new Error("members " + keys);
  return keys + " (running " + status.running + ")";
});

await check("internal bridge", async () => {
  const status = await window.__TESSARY_INTERNALS__.invoke("agent_host_status");
  if (typeof status.available !== "boolean") throw new Error("unexpected answer");
  return "answers agent_host_status";
});

// Start, start again, stop, restart, and leave it running: closing the shell must stop it.
await check("agent host start, stop, restart", async () => {
  const status = await invoke("agent_host_status");
  if (!status.available) return "skipped: " + status.error;
  await invoke("agent_host_start");
  await invoke("agent_host_start");
  const stopped = await invoke("agent_host_stop");
  if (stopped.running) throw new Error("still running after stop");
  const restarted = await invoke("agent_host_restart");
  return "left running: " + restarted.running + " (" + restarted.exe_path + ")";
});

await check("unknown command rejects", async () => {
  const text = await rejection(invoke("no_such_command"));
  if (!text.includes("unknown command")) throw new Error("rejected with " + text);
  return text;
});

await check("bad payload rejects", async () => {
  const text = await rejection(invoke("agent_host_save_config", { toml: 42 }));
  if (!text.includes("invalid payload")) throw new Error("rejected with " + text);
  return text;
});

await check("credential round trip", async () => {
  const key = { service: "tessary.self-test", account: "round-trip" };
  await invoke("credential_set", { ...key, value: "s3cret \u2713" });
  const read = await invoke("credential_get", key);
  if (read !== "s3cret \u2713") throw new Error("read back " + JSON.stringify(read));
  await invoke("credential_delete", key);
  if ((await invoke("credential_get", key)) !== null) throw new Error("still there after delete");
  return "set, get, delete";
});

for (const [name, storage] of [["localStorage", localStorage], ["sessionStorage", sessionStorage]]) {
  await check(name, () => {
    storage.setItem("tessary.selfTest.probe", "1");
    if (storage.getItem("tessary.selfTest.probe") !== "1") throw new Error("value not kept");
    storage.removeItem("tessary.selfTest.probe");
    return "set, get, remove";
  });
}

await check("IndexedDB", async () => {
  const db = await openDb();
  await inStore(db, "readwrite", (store) => store.put("v", "probe"));
  const value = await inStore(db, "readonly", (store) => store.get("probe"));
  db.close();
  if (value !== "v") throw new Error("read back " + value);
  return "put, get";
});

await check("fetch with CORS preflight", async () => {
  const response = await fetch(base + "/echo", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ping: 1 }),
  });
  const body = await response.json();
  if (!response.ok || !body.echo || body.echo.ping !== 1) throw new Error("status " + response.status);
  if (body.preflights < 1) throw new Error("no preflight was made");
  return "origin " + body.origin;
});

await check("WebSocket echo", () => new Promise((resolve, reject) => {
  const socket = new WebSocket(base.replace(/^http/, "ws") + "/ws");
  socket.onopen = () => socket.send("ping \u2713");
  socket.onmessage = (event) => {
    socket.close();
    if (event.data === "ping \u2713") resolve("echoed");
    else reject(new Error("got " + event.data));
  };
  socket.onerror = () => reject(new Error("socket error"));
}));

await check("foreign iframe cannot invoke", () => new Promise((resolve, reject) => {
  let report = null;
  let forgedAnswered = false;
  const listen = (event) => {
    const m = event.data;
    if (m && m.type === "tessary-bridge:reply" && m.id === -1) forgedAnswered = true;
    if (m && m.selfTestFrame) report = m;
  };
  window.addEventListener("message", listen);
  const frame = document.createElement("iframe");
  frame.src = base + "/frame";
  frame.style.display = "none";
  document.body.appendChild(frame);
  setTimeout(() => {
    window.removeEventListener("message", listen);
    frame.remove();
    if (report === null) reject(new Error("the frame never reported"));
    else if (report.hasBridge || report.hasHandler) reject(new Error("the frame sees the bridge"));
    else if (forgedAnswered) reject(new Error("a call forged by the frame was answered"));
    else resolve("no bridge in the frame, forged call ignored");
  }, FRAME_WAIT_MS);
}));

await check("storage persists across restarts", async () => {
  const credential = { service: "tessary.self-test", account: "persisted" };
  const db = await openDb();
  const found = {
    localStorage: localStorage.getItem(MARK),
    IndexedDB: await inStore(db, "readonly", (store) => store.get(MARK)),
    credential: await invoke("credential_get", credential),
  };
  localStorage.setItem(MARK, "yes");
  await inStore(db, "readwrite", (store) => store.put("yes", MARK));
  db.close();
  await invoke("credential_set", { ...credential, value: "yes" });
  const missing = Object.keys(found).filter((k) => found[k] !== "yes");
  const mustSurvive = expectPersisted === "yes";
  if (mustSurvive && missing.length > 0) throw new Error("lost after restart: " + missing.join(", "));
  return mustSurvive ? "localStorage, IndexedDB and credential survived" : "markers written for the next run";
});

return JSON.stringify(results);
)JS";

// The selector is tried once before observing, because a screen already in place may cause no
// further mutation. Both steps run without an await between them, so no change can slip in unseen.
// The observer covers the whole subtree from the document element, since the matching element can
// appear at any depth, and it disconnects at the first match. The first animation callback runs
// before its frame is painted, so the nested one is what shows that a frame has gone by. Nothing
// here limits the wait: if neither class ever appears the promise stays pending, so renaming them
// in the client means changing this selector too.
const char* const kFirstFrameProbe = R"JS(
// The first screen a user can act on: the sign-in column, or the room list of a known account.
const FIRST_SCREEN = ".auth-column, .room-list";
await new Promise((resolve) => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(resolve));
  if (document.querySelector(FIRST_SCREEN) !== null) { painted(); return; }
  new MutationObserver((_, observer) => {
    if (document.querySelector(FIRST_SCREEN) !== null) { observer.disconnect(); painted(); }
  }).observe(document.documentElement, { childList: true, subtree: true });
});
return true;
)JS";

}  // namespace tessary
