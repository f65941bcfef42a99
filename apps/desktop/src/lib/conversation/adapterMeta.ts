// Built-in descriptions of the adapters every room may offer, used when the room's list gives none.

const BUILTIN: Record<string, string> = {
  echo: "回声测试 · auto, 无需审批",
  claude: "Claude Code · 写代码 / 跑命令 · confirm-each",
  codex: "OpenAI Codex CLI · 代码生成 / 编辑 · confirm-each",
};

export const CUSTOM_ADAPTER_DESCRIPTION = "（无描述, 自定义 adapter）";

export function adapterMeta(id: string): string {
  return Object.hasOwn(BUILTIN, id) ? BUILTIN[id]! : CUSTOM_ADAPTER_DESCRIPTION;
}
