import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CredentialStoreNotice } from "./CredentialStoreNotice";

function installBridge(answer: unknown) {
  const w = window as unknown as Record<string, unknown>;
  w.__TESSARY__ = { core: { invoke: async (cmd: string) => (cmd === "credential_store_status" ? answer : null) } };
}

afterEach(() => {
  delete (window as unknown as Record<string, unknown>).__TESSARY__;
});

describe("CredentialStoreNotice", () => {
  it("says where secrets are kept when the keyring cannot be used", async () => {
    const path = "/home/u/.local/share/tessary/credentials/credentials.json";
    installBridge({ store: "file", reason: "the keyring is locked", path });
    render(<CredentialStoreNotice />);
    expect(await screen.findByText("安全")).toBeTruthy();
    expect(screen.getByText(/the keyring is locked/)).toBeTruthy();
    expect(screen.getByText(path)).toBeTruthy();
  });

  it.each([
    ["the keyring holds them", () => installBridge({ store: "keyring" })],
    ["a plain browser", () => {}],
  ])("shows nothing when %s", async (_, setup) => {
    setup();
    const { container } = render(<CredentialStoreNotice />);
    // Lets the bridge's answer arrive and render.
    await act(async () => {});
    expect(container.innerHTML).toBe("");
  });
});
