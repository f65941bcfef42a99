import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { lazyView } from "./lazyView";

function Greeting({ name }: { name: string }) {
  return <p>你好 {name}</p>;
}

describe("lazyView", () => {
  it("shows the loading state until the part arrives, then the part with its props", async () => {
    let arrive: (c: typeof Greeting) => void = () => {};
    const View = lazyView(() => new Promise<typeof Greeting>((resolve) => (arrive = resolve)));
    render(<View name="阿明" />);
    expect(screen.getByRole("status").textContent).toBe("加载中…");
    arrive(Greeting);
    expect(await screen.findByText("你好 阿明")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("says that a part failed to load, with a way to reload, instead of a blank page", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const View = lazyView<{ name: string }>(() => Promise.reject(new TypeError("Failed to fetch dynamically imported module")));
    render(<View name="阿明" />);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("页面加载失败：Failed to fetch dynamically imported module");
    expect(screen.getByRole("button", { name: "重新加载" })).toBeTruthy();
    logged.mockRestore();
  });
});
