import { afterEach, describe, expect, it } from "vitest";
import { inferAuthBase } from "./auth/authBase";
import { inferRelayUrl } from "./room/relayUrl";
import { pageHref, withAddresses } from "./serviceAddresses";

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
