import { describe, expect, it } from "vitest";
import { authBaseFor, PROD_AUTH_BASE } from "./authBase";

describe("authBaseFor", () => {
  it.each([
    // [page address, in shell, release build, expected base]
    ["http://127.0.0.1:8787/app/?auth=http://h:1/", false, false, "http://h:1"],
    ["http://localhost:5173/?auth=http://h:1//", false, false, "http://h:1/"],
    ["file:///app/index.html?auth=https://h", false, false, "https://h"],
    ["tessary://localhost/?relay=ws://127.0.0.1:8787/ws&auth=http://127.0.0.1:9999", true, true, "http://127.0.0.1:9999"],
    ["tessary://localhost/", true, true, PROD_AUTH_BASE],
    ["tessary://localhost/", true, false, "http://127.0.0.1:8787"],
    [null, false, false, "http://127.0.0.1:8787"],
    ["file:///home/u/index.html", false, false, "http://127.0.0.1:8787"],
    ["http://localhost:5173/#/rooms", false, false, "http://127.0.0.1:8787"],
    ["http://127.0.0.1:8787/app/", false, true, "http://127.0.0.1:8787"],
    ["http://[::1]:8080/app/", false, false, "http://[::1]:8080"],
    ["https://chat.example.org:8443/app/#/x", false, true, "https://chat.example.org:8443"],
    // an empty override does not count
    ["https://chat.example.org/app/?auth=", false, false, "https://chat.example.org"],
    // a query inside the route after "#" is not the page's query
    ["http://127.0.0.1:8787/app/#/?auth=http://evil", false, false, "http://127.0.0.1:8787"],
    // a page on a public origin ignores the override, and only http(s) addresses count
    ["https://chat.example.org/app/?auth=https://evil.example", false, true, "https://chat.example.org"],
    ["tessary://localhost/?auth=javascript:alert(1)", true, true, PROD_AUTH_BASE],
  ])("%s (shell %s, release %s) → %s", (href, inShell, release, expected) => {
    expect(authBaseFor({ href, inShell, release })).toBe(expected);
  });

  it("the production origin is https without a path", () => {
    expect(PROD_AUTH_BASE).toMatch(/^https:\/\/[^/]+$/);
  });
});
