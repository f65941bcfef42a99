import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DialogApi } from "../../lib/dialogApi";
import { DialogProvider, useDialog } from "./DialogProvider";

function setup(): { api: DialogApi } {
  const holder: { api?: DialogApi } = {};
  function Grab() {
    holder.api = useDialog();
    return null;
  }
  render(
    <DialogProvider>
      <Grab />
    </DialogProvider>,
  );
  if (!holder.api) throw new Error("no api");
  return { api: holder.api };
}

describe("dialog service", () => {
  it("prompt: confirming an empty field gives the empty string, Escape gives null even after typing", async () => {
    const { api } = setup();
    let p!: Promise<string | null>;
    act(() => {
      p = api.prompt({ label: "名称" });
    });
    const field = screen.getByRole("textbox");
    expect(document.activeElement).toBe(field);
    fireEvent.click(screen.getByText("确定"));
    await expect(p).resolves.toBe("");

    act(() => {
      p = api.prompt({ defaultValue: "abc" });
    });
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "typed" } });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(screen.getByRole("dialog")).toBeTruthy(); // Enter does not submit a prompt
    fireEvent.keyDown(window, { key: "Escape" });
    await expect(p).resolves.toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("prompt returns the edited text untrimmed", async () => {
    const { api } = setup();
    let p!: Promise<string | null>;
    act(() => {
      p = api.prompt({ defaultValue: "x" });
    });
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  new name " } });
    fireEvent.click(screen.getByText("确定"));
    await expect(p).resolves.toBe("  new name ");
  });

  it("confirm: danger variant draws the red button after cancel; backdrop and cancel give false", async () => {
    const { api } = setup();
    let p!: Promise<boolean>;
    act(() => {
      p = api.confirm({ message: "确定删除？", confirmLabel: "删除", variant: "danger" });
    });
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["取消", "删除"]);
    expect(buttons[1]!.className).toContain("btn-danger");
    expect(document.querySelector(".dialog-title")).toBeNull(); // no title, no heading row
    fireEvent.mouseDown(document.querySelector(".dialog-box")!); // inside the box: nothing
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    await expect(p).resolves.toBe(false);

    act(() => {
      p = api.confirm({ title: "标题", message: "第一行\n第二行" });
    });
    expect(screen.getByText("标题")).toBeTruthy();
    expect(screen.getByText(/第一行/).textContent).toBe("第一行\n第二行");
    fireEvent.click(screen.getByText("确定"));
    await expect(p).resolves.toBe(true);
  });

  it("alert: Enter closes once and focuses the button on open", async () => {
    const { api } = setup();
    let settled = 0;
    act(() => {
      void api.alert({ message: "完成" }).then(() => settled++);
    });
    expect(document.activeElement?.textContent).toBe("知道了");
    fireEvent.keyDown(window, { key: "Enter" });
    fireEvent.keyDown(window, { key: "Enter" });
    await Promise.resolve();
    await Promise.resolve();
    expect(settled).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the Enter that opens an alert neither answers it nor clicks its button", async () => {
    let settled = 0;
    function Field() {
      const dialog = useDialog();
      return (
        <input
          aria-label="field"
          onKeyDown={(e) => {
            if (e.key === "Enter") void dialog.alert({ message: "已保存" }).then(() => settled++);
          }}
        />
      );
    }
    render(
      <DialogProvider>
        <Field />
      </DialogProvider>,
    );
    // false: the press's default action (activating the newly focused button) was stopped.
    expect(fireEvent.keyDown(screen.getByLabelText("field"), { key: "Enter" })).toBe(false);
    await Promise.resolve();
    expect(settled).toBe(0);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Enter" });
    await Promise.resolve();
    expect(settled).toBe(1);
  });

  it("a new dialog replaces the showing one, whose caller gets the cancel answer", async () => {
    const { api } = setup();
    let first!: Promise<boolean>;
    let second!: Promise<string | null>;
    act(() => {
      first = api.confirm({ message: "一" });
    });
    act(() => {
      second = api.prompt({ defaultValue: "二", readOnly: true });
    });
    await expect(first).resolves.toBe(false);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect((screen.getByRole("textbox") as HTMLInputElement).readOnly).toBe(true);
    fireEvent.click(screen.getByText("确定"));
    await expect(second).resolves.toBe("二");
  });

  it("useDialog outside the provider fails at once", () => {
    function Bad() {
      useDialog();
      return null;
    }
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Bad />)).toThrow(/DialogProvider/);
    spy.mockRestore();
  });
});
