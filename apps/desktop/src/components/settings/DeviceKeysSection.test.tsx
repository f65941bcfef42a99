import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { MyPubkey } from "../../lib/auth/authTypes";
import { ensurePubkeyUploaded } from "../../lib/auth/pubkeyUpload";
import { DeviceKeysSection } from "./DeviceKeysSection";

const api = vi.hoisted(() => ({
  listMyPubkeys: vi.fn<(session: string) => Promise<MyPubkey[]>>(),
  uploadMyPubkey: vi.fn(async () => ({})),
}));
vi.mock("../../lib/auth/authApi", () => api);
vi.mock("../../lib/identityKey", () => ({
  ensureIdentityKey: async () => ({ publicKey: new Uint8Array(32).fill(7), signer: {} }),
  bytesToBase64: (b: Uint8Array) => btoa(String.fromCharCode(...b)),
  defaultDeviceLabel: () => "Linux · ab12",
}));

describe("DeviceKeysSection", () => {
  it("reads the list again once the key registration that was still running completes", async () => {
    localStorage.clear();
    const key: MyPubkey = { id: 1, pubkey_b64: "B".repeat(43) + "=", device_label: "Linux · ab12", created_at: 1, revoked_at: null };
    api.listMyPubkeys.mockResolvedValueOnce([]).mockResolvedValue([key]);
    render(<DeviceKeysSection session="tok" />);
    expect(await screen.findByText(/尚未注册任何设备 key/)).toBeTruthy();
    await act(() => ensurePubkeyUploaded("tok", "usr_a", () => true));
    expect(await screen.findByText("Linux · ab12")).toBeTruthy();
    expect(api.listMyPubkeys).toHaveBeenCalledTimes(2);
  });
});
