import { Ed25519Verifier } from "@tessary/protocol";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { promptSha256Hex } from "../../lib/approvals";
import { base64ToBytes } from "../../lib/identityKey";
import type { ApprovalRequest } from "../../lib/room/types";
import { ApprovalCard } from "./ApprovalCard";

const profiles = vi.hoisted(() => ({ lookup: vi.fn(async (_id: string): Promise<unknown> => null) }));
vi.mock("../../lib/auth/authApi", () => ({ getUserProfile: profiles.lookup }));

const NOW = 1_765_000_000_000;

async function request(change: Partial<ApprovalRequest> = {}): Promise<ApprovalRequest> {
  const prompt = change.prompt ?? "npm test -- --run 中文";
  return {
    invocation_id: "inv_42",
    caller_user_id: "usr_me",
    room_id: "dev",
    adapter_id: "coder",
    prompt,
    prompt_sha256: await promptSha256Hex(prompt),
    expires_at: Date.now() + 60_000,
    ...change,
  };
}

afterEach(() => {
  vi.useRealTimers();
});

function at(now: number) {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(now);
}

describe("ApprovalCard", () => {
  it.each([
    ["past its expiry", { expires_at: NOW - 1 }, "usr_me", "该请求已超时"],
    ["for another caller", {}, "usr_other", "这条审批属于 usr_me，不是你本人，不可代签。"],
    ["with nobody signed in", {}, null, "这条审批属于 usr_me，不是你本人，不可代签。"],
  ])("offers no buttons %s", async (_, change, user, shown) => {
    at(NOW);
    render(<ApprovalCard data={await request(change)} currentUserId={user} sendRaw={() => {}} />);
    expect(screen.getByText((_, el) => el?.textContent === shown && el.children.length <= 1)).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("shows a request with a missing or mistyped field without buttons instead of failing", async () => {
    const { prompt_sha256: _, ...missing } = await request();
    render(<ApprovalCard data={missing as ApprovalRequest} currentUserId="usr_me" sendRaw={() => {}} />);
    render(<ApprovalCard data={{ ...(await request()), expires_at: "soon" as unknown as number }} currentUserId="usr_me" sendRaw={() => {}} />);
    expect(screen.getAllByText("收到一条不完整的审批请求")).toHaveLength(2);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("stays pending at exactly its expiry, and afterwards: the expiry is judged once", async () => {
    at(NOW);
    const data = await request({ expires_at: NOW });
    const { rerender } = render(<ApprovalCard data={data} currentUserId="usr_me" sendRaw={() => {}} />);
    expect(screen.getByRole("button", { name: "批准并执行" })).toBeTruthy();
    vi.setSystemTime(NOW + 3_600_000);
    rerender(<ApprovalCard data={data} currentUserId="usr_me" sendRaw={() => {}} />);
    expect(screen.getByRole("button", { name: "拒绝" })).toBeTruthy();
    expect(screen.queryByText("该请求已超时")).toBeNull();
  });

  it("shows the prompt verbatim and the hash prefix with the whole hash on hover", async () => {
    const data = await request({ prompt: "echo  <b>x</b>\n  second" });
    render(<ApprovalCard data={data} currentUserId="usr_me" sendRaw={() => {}} />);
    expect(document.querySelector(".approval-prompt")!.textContent).toBe("echo  <b>x</b>\n  second");
    const hash = screen.getByText(`hash ${data.prompt_sha256.slice(0, 10)}…`);
    expect(hash.getAttribute("title")).toBe(`sha256: ${data.prompt_sha256}`);
  });

  it("approves with a signed response that verifies, then shows it sent", async () => {
    const sent: string[] = [];
    const data = await request();
    render(<ApprovalCard data={data} currentUserId="usr_me" sendRaw={(t) => sent.push(t)} />);
    await userEvent.click(screen.getByRole("button", { name: "批准并执行" }));
    await screen.findByText("已发送签名，等待 agent 执行");
    expect(screen.queryByRole("button")).toBeNull();
    expect(sent).toHaveLength(1);
    const frame = JSON.parse(sent[0]!) as Record<string, string>;
    expect(frame).toMatchObject({ kind: "approval-response", invocation_id: "inv_42", decision: "approve" });
    const bytes = base64ToBytes(frame.payload_b64!);
    const payload = JSON.parse(new TextDecoder().decode(bytes)) as Record<string, unknown>;
    expect(payload).toMatchObject({ prompt_sha256: data.prompt_sha256, caller_user_id: "usr_me", version: 1 });
    expect(Ed25519Verifier.fromPublicKey(base64ToBytes(frame.pubkey_b64!)).verify(bytes, base64ToBytes(frame.signature_b64!))).toBe(true);
  });

  it("refuses a tampered prompt, keeps the buttons, and signs anew with a new ts on retry", async () => {
    const sent: string[] = [];
    const good = await request();
    const tampered = { ...good, prompt_sha256: good.prompt_sha256.toUpperCase() };
    const { rerender } = render(<ApprovalCard data={tampered} currentUserId="usr_me" sendRaw={(t) => sent.push(t)} />);
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    await screen.findByText("出错：prompt hash mismatch (data tampered)");
    expect(sent).toEqual([]);

    // The same card after a failure: both buttons are back and a press signs again.
    rerender(<ApprovalCard data={good} currentUserId="usr_me" sendRaw={(t) => sent.push(t)} />);
    const failed: string[] = [];
    const flaky = (t: string) => {
      if (failed.length === 0) {
        failed.push(t);
        throw new Error("socket gone");
      }
      sent.push(t);
    };
    rerender(<ApprovalCard data={good} currentUserId="usr_me" sendRaw={flaky} />);
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    await screen.findByText("出错：socket gone");
    await act(() => new Promise((r) => setTimeout(r, 5)));
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(screen.queryByText(/出错/)).toBeNull();
    expect(JSON.parse(sent[0]!)).toMatchObject({ decision: "deny" });
    const tsOf = (frame: string) =>
      (JSON.parse(new TextDecoder().decode(base64ToBytes((JSON.parse(frame) as Record<string, string>).payload_b64!))) as { ts: number }).ts;
    expect(failed).toHaveLength(1);
    expect(tsOf(sent[0]!)).toBeGreaterThan(tsOf(failed[0]!));
  });
});

describe("ApprovalCard: people and answers", () => {
  it("names the caller by their profile, keeping the account id on hover", async () => {
    profiles.lookup.mockImplementation(async (id) => (id === "usr_named" ? { id, username: "ann", display_name: "Ann", avatar_url: null } : null));
    render(<ApprovalCard data={await request({ caller_user_id: "usr_named" })} currentUserId="usr_me" sendRaw={() => {}} />);
    const name = await screen.findByText("Ann");
    expect(name.getAttribute("title")).toBe("usr_named");
    expect(name.parentElement?.textContent).toBe("这条审批属于 Ann，不是你本人，不可代签。");
  });

  it.each([
    ["approve", "已批准"],
    ["deny", "已拒绝"],
  ] as const)("an answer seen in the room (%s) ends the card: its text, no buttons", async (decision, shown) => {
    render(<ApprovalCard data={await request({ expires_at: 0 })} currentUserId="usr_me" sendRaw={() => {}} decision={decision} />);
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByText("该请求已超时")).toBeNull();
  });
});
