import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MessageBubble } from "../../components/messages/MessageBubble";
import type { PublicProfile } from "../auth/authTypes";
import { clearProfilesForTest, lookupProfile, PROFILE_REFRESH_MS, refreshProfile, rememberProfile } from "./profileCache";

const api = vi.hoisted(() => ({ lookup: vi.fn<(id: string) => Promise<PublicProfile | null>>() }));
vi.mock("../auth/authApi", () => ({ getUserProfile: api.lookup }));

const profile = (id: string, display_name: string | null, username: string | null = null, avatar_url: string | null = null): PublicProfile => ({
  id,
  display_name,
  username,
  avatar_url,
});
const bubble = (id: string, device: string) => ({ id, device, text: `from ${device}`, ts: 1_700_000_000_000 });
const flush = () => act(async () => {});

beforeEach(() => {
  clearProfilesForTest();
  api.lookup.mockReset().mockResolvedValue(null);
});
afterEach(() => vi.useRealTimers());

describe("sender names", () => {
  it("many messages of one account ask once and all show the name and picture", async () => {
    api.lookup.mockImplementation(async (id) => profile(id, "Alice", "alice", "/avatars/a.png?v=1"));
    render(
      <>
        <MessageBubble msg={bubble("1", "usr_alice")} compact={false} />
        <MessageBubble msg={bubble("2", "usr_alice")} compact={false} />
      </>,
    );
    await flush();
    expect(api.lookup).toHaveBeenCalledTimes(1);
    expect(screen.getAllByText("Alice")).toHaveLength(2);
    expect(screen.getAllByRole("img", { name: "Alice" })[0]!.querySelector("img")?.getAttribute("src")).toContain("/avatars/a.png?v=1");
  });

  it.each([
    ["an account without nickname shows its handle", "usr_h", profile("usr_h", null, "handle"), "handle"],
    ["an account whose profile cannot be read shows its id", "usr_gone", null, "usr_gone"],
    ["an anonymous sender keeps its device text, unasked", "anon-x1y2z3", null, "anon-x1y2z3"],
    ["a message without a named sender keeps peer", "peer", null, "peer"],
  ])("%s", async (_name, device, answer, shown) => {
    api.lookup.mockResolvedValue(answer);
    render(<MessageBubble msg={bubble("1", device)} compact={false} />);
    await flush();
    expect(screen.getByText(shown)).toBeTruthy();
    if (!device.startsWith("usr_")) expect(api.lookup).not.toHaveBeenCalled();
  });

  it("a changed name shows after the person rejoins; a failed lookup keeps the last name", async () => {
    api.lookup.mockResolvedValueOnce(profile("usr_b", "Bob"));
    render(<MessageBubble msg={bubble("1", "usr_b")} compact={false} />);
    await flush();
    expect(screen.getByText("Bob")).toBeTruthy();

    api.lookup.mockResolvedValueOnce(profile("usr_b", "Robert"));
    await act(async () => refreshProfile("usr_b"));
    expect(screen.getByText("Robert")).toBeTruthy();

    api.lookup.mockResolvedValueOnce(null);
    await act(async () => refreshProfile("usr_b"));
    expect(screen.getByText("Robert")).toBeTruthy();
  });

  it("a held profile is asked again only once it is old", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    api.lookup.mockResolvedValue(profile("usr_c", "Cy"));
    lookupProfile("usr_c");
    await flush();
    lookupProfile("usr_c");
    expect(api.lookup).toHaveBeenCalledTimes(1);
    vi.setSystemTime(Date.now() + PROFILE_REFRESH_MS);
    expect(lookupProfile("usr_c")?.display_name).toBe("Cy");
    expect(api.lookup).toHaveBeenCalledTimes(2);
  });

  it("the user's own new name shows at once, without asking", async () => {
    render(<MessageBubble msg={bubble("1", "usr_me")} compact={false} />);
    await flush();
    act(() => rememberProfile(profile("usr_me", "Me Myself")));
    expect(screen.getByText("Me Myself")).toBeTruthy();
  });
});
