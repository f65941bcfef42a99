// Makes a program's data directory that of a known signed-in account, the way the client keeps
// one: the session in the credential store (the shell's bridge, or the page's own database where
// there is no bridge) and the last confirmed account in the preference store.
// Usage: node seed.mjs <inspector port> (JSON on stdin: {session, user}).
/* global process */
import { readFileSync } from "node:fs";
import { InspectorPage } from "../../tests/shell/support/inspector-page.mjs";

const [, , inspectorPort] = process.argv;
const { session, user } = JSON.parse(readFileSync(0, "utf8"));

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: 60000 });
try {
  // Once the client has settled on its sign-in page, nothing of its own start-up is still writing.
  await page.until(() => page.eval(`document.querySelector(".auth-column") !== null`), "the sign-in page");
  await page.evalAsync(`(async () => {
    const session = ${JSON.stringify(session)};
    const bridge = window.__TESSARY__;
    if (bridge) {
      await bridge.core.invoke("credential_set", { service: "tessary.session", account: "default", value: session });
    } else {
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open("tessary-credentials", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("entries");
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      await new Promise((resolve, reject) => {
        const tx = db.transaction("entries", "readwrite");
        tx.objectStore("entries").put(session, ["tessary.session", "default"]);
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      db.close();
    }
    localStorage.setItem("tessary.account", ${JSON.stringify(JSON.stringify(user))});
  })()`);
} finally {
  page.close();
}
