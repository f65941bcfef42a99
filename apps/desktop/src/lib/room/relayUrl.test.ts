import { describe, expect, it } from "vitest";
import { inferRelayUrl, type RelayEnv } from "./relayUrl";

const dev = (href: string | null, inShell = false): RelayEnv => ({ href, production: false, inShell, productionHost: "prod.example" });
const prod = (href: string | null, inShell: boolean): RelayEnv => ({ ...dev(href, inShell), production: true });

describe("inferRelayUrl", () => {
  it.each<[string, RelayEnv, string]>([
    ["relay query with wss:// is used unchanged", dev("http://localhost:5173/?relay=wss://r.example/ws#/rooms/x"), "wss://r.example/ws"],
    ["relay query of host:port/path gets ws://", dev("http://127.0.0.1:8787/app/?relay=10.0.0.5:9000/ws"), "ws://10.0.0.5:9000/ws"],
    ["a public page ignores the relay query", dev("https://chat.example/app/?relay=wss://evil.example/ws"), "wss://chat.example/ws"],
    ["a relay query that is no socket address is ignored", dev("http://localhost:5173/?relay=http://x.example/ws"), "ws://127.0.0.1:8787/ws"],
    ["the route's own query is not the page's", dev("https://chat.example/#/rooms/x?relay=evil:1/ws"), "wss://chat.example/ws"],
    ["empty relay query is ignored", dev("http://127.0.0.1:5173/?relay="), "ws://127.0.0.1:8787/ws"],
    ["relay query beats the production shell", prod("tessary://localhost/?relay=ws://127.0.0.1:8787/ws", true), "ws://127.0.0.1:8787/ws"],
    ["production build in the shell", prod("tessary://localhost/index.html", true), "wss://prod.example/ws"],
    ["development build in the shell goes on", dev("tessary://localhost/index.html", true), "ws://127.0.0.1:8787/ws"],
    ["production build in a browser goes on", prod("https://chat.example:8443/app/", false), "wss://chat.example:8443/ws"],
    ["no page address", dev(null), "ws://127.0.0.1:8787/ws"],
    ["file page", dev("file:///opt/tessary/index.html"), "ws://127.0.0.1:8787/ws"],
    ["localhost", dev("http://localhost:5173/"), "ws://127.0.0.1:8787/ws"],
    ["https from another host", dev("https://chat.example:8443/app/#/rooms/a"), "wss://chat.example:8443/ws"],
    ["http from another host", dev("http://10.1.2.3:8787/app/"), "ws://10.1.2.3:8787/ws"],
  ])("%s", (_name, env, expected) => {
    expect(inferRelayUrl(env).wsUrl).toBe(expected);
  });
});
