import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { UserChip } from "./UserChip";
import { DialogProvider } from "./dialogs/DialogProvider";
import { fakeAuth, setAuth, testUser } from "../pages/authPages.testkit";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("../pages/authPages.testkit")).useFakeAuth }));

beforeEach(() => {
  setAuth(fakeAuth("authenticated"));
});

describe("UserChip", () => {
  it("is labelled by the nickname, or the e-mail address without one", () => {
    const { unmount } = render(<UserChip />);
    expect(screen.getByRole("button").textContent).toContain("ann@example.org");
    unmount();
    setAuth({ ...fakeAuth("authenticated"), user: { ...testUser, display_name: "安妮" } });
    render(<UserChip />);
    expect(screen.getByRole("button").textContent).toContain("安妮");
    expect(screen.getByRole("button").textContent).toContain("▾");
  });

  it("draws nothing when nobody is signed in", () => {
    setAuth(fakeAuth("anonymous"));
    const { container } = render(<UserChip />);
    expect(container.innerHTML).toBe("");
  });

  it("opens and closes its menu; the cover closes it", async () => {
    const user = userEvent.setup();
    render(
      <DialogProvider>
        <UserChip />
      </DialogProvider>,
    );
    const chip = screen.getByRole("button");
    expect(chip.getAttribute("aria-haspopup")).toBe("menu");
    expect(chip.getAttribute("aria-expanded")).toBe("false");
    await user.click(chip);
    expect(chip.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "账号设置" })).toBeTruthy();
    await user.click(document.querySelector(".user-chip-layer")!);
    expect(screen.queryByRole("menu")).toBeNull();
    await user.click(chip);
    await user.click(screen.getByRole("menuitem", { name: "账号设置" }));
    expect(screen.queryByRole("menu")).toBeNull();
    // "账号设置" opens the settings panel over the current screen.
    expect(await screen.findByRole("dialog", { name: "账号设置" }, { timeout: 10_000 })).toBeTruthy();
  });

  it("shows the avatar picture from the service base", () => {
    setAuth({ ...fakeAuth("authenticated"), user: { ...testUser, avatar_url: "/avatars/usr_1.png?v=3" } });
    const { container } = render(<UserChip />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("http://127.0.0.1:8787/avatars/usr_1.png?v=3");
  });
});
