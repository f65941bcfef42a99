import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { inferAuthBase } from "../lib/auth/authBase";
import { DialogProvider } from "./dialogs/DialogProvider";
import { ServiceHostGate } from "./ServiceHostGate";

afterEach(() => {
  sessionStorage.clear();
  history.replaceState(null, "", "/");
});

const renderGate = () =>
  render(
    <DialogProvider>
      <ServiceHostGate>
        <p>客户端</p>
      </ServiceHostGate>
    </DialogProvider>,
  );

describe("ServiceHostGate", () => {
  it.each([
    ["connects to the host once confirmed", "连接 evil.example", "https://evil.example"],
    ["uses this machine's services when declined", "使用本机服务", "http://127.0.0.1:8787"],
  ])("names the host before anything runs, and %s", async (_what, answer, base) => {
    history.replaceState(null, "", `/?auth=${encodeURIComponent("https://evil.example")}#/rooms`);
    renderGate();
    expect((await screen.findByRole("dialog")).textContent).toContain("evil.example");
    expect(screen.queryByText("客户端")).toBeNull();
    await userEvent.setup().click(screen.getByRole("button", { name: answer }));
    expect(await screen.findByText("客户端")).toBeTruthy();
    expect(inferAuthBase()).toBe(base);
    // The route stays.
    expect(location.hash).toBe("#/rooms");
  });

  it("asks nothing when the page names only this machine's services", () => {
    history.replaceState(null, "", `/?auth=${encodeURIComponent("http://127.0.0.1:4321")}#/`);
    renderGate();
    expect(screen.getByText("客户端")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
