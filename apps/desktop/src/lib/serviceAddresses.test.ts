import { afterEach, describe, expect, it } from "vitest";
import { inferAuthBase } from "./auth/authBase";
import { inferRelayUrl } from "./room/relayUrl";
import { confirmServiceHosts, hostsToConfirm, pageHref, withAddresses } from "./serviceAddresses";

describe("withAddresses", () => {
  const remembered = { relay: "ws://127.0.0.1:9/ws", auth: "http://127.0.0.1:9" };
  it.each([
    ["a page without overrides gets the remembered ones, route kept", "tessary://localhost/#/rooms/a", remembered,
      "tessary://localhost/?relay=ws%3A%2F%2F127.0.0.1%3A9%2Fws&auth=http%3A%2F%2F127.0.0.1%3A9#/rooms/a"],
    ["a page with its own overrides keeps them", "tessary://localhost/?auth=http://h:1#/", remembered, "tessary://localhost/?auth=http://h:1#/"],
    ["a route's own query is no override", "tessary://localhost/#/x?auth=http://evil",  { auth: "http://a" },
      "tessary://localhost/?auth=http%3A%2F%2Fa#/x?auth=http://evil"],
    ["nothing remembered", "tessary://localhost/", null, "tessary://localhost/"],
  ])("%s", (_name, href, stored, expected) => {
    expect(withAddresses(href, stored)).toBe(expected);
  });
});

describe("pageHref", () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
  });

  it("keeps the addresses of the first page for a later page of the window without them", () => {
    history.replaceState(null, "", "/?relay=ws%3A%2F%2F127.0.0.1%3A4321%2Fws&auth=http%3A%2F%2F127.0.0.1%3A4321#/rooms");
    expect(inferAuthBase()).toBe("http://127.0.0.1:4321");
    // The logo link: the root of the origin, no query.
    history.replaceState(null, "", "/");
    expect(new URL(pageHref() ?? "").searchParams.get("auth")).toBe("http://127.0.0.1:4321");
    expect(inferAuthBase()).toBe("http://127.0.0.1:4321");
    expect(inferRelayUrl().wsUrl).toBe("ws://127.0.0.1:4321/ws");
  });

  it("a page opened with other addresses replaces the remembered ones", () => {
    history.replaceState(null, "", "/?auth=http%3A%2F%2F127.0.0.1%3A1");
    pageHref();
    history.replaceState(null, "", "/?auth=http%3A%2F%2F127.0.0.1%3A2");
    pageHref();
    history.replaceState(null, "", "/");
    expect(inferAuthBase()).toBe("http://127.0.0.1:2");
  });

  it("an unreadable remembered value is ignored", () => {
    sessionStorage.setItem("tessary.service-addresses", "{not json");
    expect(pageHref()).toBe(location.href);
  });
});

describe("overrides naming another host", () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
    delete (globalThis as { __TESSARY__?: unknown }).__TESSARY__;
  });

  const evil = "https://evil.example";
  it.each([
    ["loopback address", "http://127.0.0.1:4321", false, "http://127.0.0.1:4321"],
    ["another loopback address", "http://127.1.2.3:9", false, "http://127.1.2.3:9"],
    ["loopback name", "http://localhost:4321", false, "http://localhost:4321"],
    ["IPv6 loopback", "http://[::1]:4321", false, "http://[::1]:4321"],
    ["another host, unconfirmed", evil, false, "http://127.0.0.1:8787"],
    ["a name that only begins like loopback", "http://127.0.0.1.evil.example", false, "http://127.0.0.1:8787"],
    ["another host, confirmed in this window", evil, true, evil],
  ])("%s", (_name, auth, confirmed, expected) => {
    history.replaceState(null, "", `/?auth=${encodeURIComponent(auth)}#/`);
    if (confirmed) confirmServiceHosts([new URL(auth).host]);
    expect(inferAuthBase()).toBe(expected);
  });

  it("holds the relay of another host back too, and asks for each host once", () => {
    history.replaceState(null, "", `/?relay=${encodeURIComponent("wss://evil.example/ws")}&auth=${encodeURIComponent(evil)}#/`);
    expect(hostsToConfirm()).toEqual(["evil.example"]);
    expect(inferRelayUrl().wsUrl).toBe("ws://127.0.0.1:8787/ws");
    confirmServiceHosts(["evil.example"]);
    expect(hostsToConfirm()).toEqual([]);
    expect(inferRelayUrl().wsUrl).toBe("wss://evil.example/ws");
  });

  it("in the desktop shell the overrides are the shell's own and count without asking", () => {
    (globalThis as { __TESSARY__?: unknown }).__TESSARY__ = { core: { invoke: async () => null } };
    history.replaceState(null, "", `/?auth=${encodeURIComponent(evil)}#/`);
    expect(hostsToConfirm()).toEqual([]);
    expect(inferAuthBase()).toBe(evil);
  });
});
