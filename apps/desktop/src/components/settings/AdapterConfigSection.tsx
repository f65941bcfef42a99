import { useEffect, useMemo, useRef, useState } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import { createAgentToken } from "../../lib/auth/agentTokenApi";
import { useAuth } from "../../lib/auth/AuthProvider";
import { errorText } from "../../lib/auth/errorText";
import { isDesktopShell } from "../../lib/agentHost";
import { AGENT_HOST_CONFIG_PATH, AGENT_HOST_RUN_COMMAND, DEFAULT_DEVICE_ID } from "../../lib/agentConfig";
import {
  getAdapterTemplate,
  initialFormValues,
  listAdapterTemplates,
  type AdapterTemplate,
  type FormValues,
} from "../../lib/adapterTemplates";
import { AccountAgentToken } from "./AccountAgentToken";
import { readDraft, writeDraft } from "./configDraft";
import {
  duplicateId,
  fullConfigOf,
  missingRequiredLabel,
  secretValuesOf,
  type ConfiguredAdapter,
} from "./configuredAdapters";
import { DesktopAgentControls } from "./DesktopAgentControls";
import { FieldInput } from "./FieldInput";
import { maskSecrets } from "./maskSecrets";
import { useAgentHost } from "./useAgentHost";

const CONFIG_FILE_NAME = "agent-host.toml";

/** "AI 模型 (Agent Host)": add adapters from templates, see the file, and drive or export it. */
export function AdapterConfigSection() {
  const { alert } = useDialog();
  // Whether the shell's bridge is there does not change while the page lives.
  const [desktop] = useState(isDesktopShell);
  const [active, setActive] = useState<AdapterTemplate | null>(null);
  const [form, setForm] = useState<FormValues>({});
  const [adapters, setAdapters] = useState<ConfiguredAdapter[]>([]);
  const [deviceId, setDeviceId] = useState(DEFAULT_DEVICE_ID);
  // null: the build's token is written.
  const [agentToken, setAgentToken] = useState<string | null>(null);
  const [tokenBusy, setTokenBusy] = useState(false);
  const { session } = useAuth();
  const host = useAgentHost();
  // Edits made before the saved list has been read must not be overwritten by it.
  const touched = useRef(false);

  useEffect(() => {
    let live = true;
    void readDraft().then((saved) => {
      if (!live || touched.current) return;
      if (saved.deviceId !== undefined) setDeviceId(saved.deviceId);
      if (saved.adapters !== undefined) setAdapters(saved.adapters);
      if (saved.agentToken !== undefined) setAgentToken(saved.agentToken);
    });
    if (desktop) void host.refresh();
    return () => {
      live = false;
    };
    // Runs once when the section is first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = (nextDeviceId: string, nextAdapters: ConfiguredAdapter[], nextToken: string | null = agentToken) => {
    touched.current = true;
    setDeviceId(nextDeviceId);
    setAdapters(nextAdapters);
    setAgentToken(nextToken);
    void writeDraft({ deviceId: nextDeviceId, adapters: nextAdapters, ...(nextToken ? { agentToken: nextToken } : {}) });
  };

  const fullConfig = useMemo(() => fullConfigOf(adapters, deviceId, agentToken ?? undefined), [adapters, deviceId, agentToken]);
  const shownConfig = useMemo(
    () => maskSecrets(fullConfig, [...secretValuesOf(adapters), ...(agentToken ? [agentToken] : [])]),
    [fullConfig, adapters, agentToken],
  );
  const preview = active
    ? maskSecrets(active.toToml(form), secretValuesOf([{ templateId: active.id, values: form }]))
    : "";

  const applyList = (list: ConfiguredAdapter[], token: string | null = agentToken) => {
    if (desktop && list.length > 0) void host.apply(fullConfigOf(list, deviceId, token ?? undefined));
  };

  const makeAccountToken = async () => {
    if (!session || tokenBusy) return;
    setTokenBusy(true);
    try {
      const created = await createAgentToken(session, deviceId.trim() || DEFAULT_DEVICE_ID);
      save(deviceId, adapters, created.token);
      applyList(adapters, created.token);
    } catch (err) {
      void alert({ title: "生成令牌失败", message: errorText(err) });
    } finally {
      setTokenBusy(false);
    }
  };

  const dropAccountToken = () => {
    save(deviceId, adapters, null);
    applyList(adapters, null);
  };

  const pick = (t: AdapterTemplate) => {
    setActive(t);
    setForm(initialFormValues(t));
  };

  const add = () => {
    if (!active || host.busy) return;
    const missing = missingRequiredLabel(active.id, form);
    if (missing !== null) {
      void alert({ title: "缺必填项", message: `${missing} 不能为空` });
      return;
    }
    const entry: ConfiguredAdapter = { templateId: active.id, values: { ...form }, toml: active.toToml(form) };
    const dup = duplicateId(adapters, form);
    if (dup !== null) {
      void alert({ title: "Adapter ID 重复", message: `已经有一个 id = ${dup} 的 AI，请换一个名字` });
      return;
    }
    const next = [...adapters, entry];
    save(deviceId, next);
    setActive(null);
    setForm({});
    applyList(next);
  };

  const remove = (index: number) => {
    if (host.busy) return;
    const next = adapters.filter((_, i) => i !== index);
    save(deviceId, next);
    // Removing the last one leaves the file and a running agent host as they are.
    applyList(next);
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(fullConfig);
      void alert({ title: "已复制", message: "完整 toml 已复制到剪贴板" });
    } catch {
      void alert({ title: "复制失败", message: "请手动选中下方文本框" });
    }
  };

  return (
    <div className="agent-section">
      <p className="muted">
        选模板 + 填表单 → 生成 <code>{CONFIG_FILE_NAME}</code>。
        {desktop ? "桌面版会直接保存配置并管理本机 Agent Host。" : "Web 版可复制或下载配置文件。"}
      </p>

      {adapters.length > 0 && (
        <div className="settings-box">
          <div className="settings-box-head">
            <strong>已配置 {adapters.length} 个 AI</strong>
            <span className="muted">
              {desktop ? "添加 / 移除后会自动保存并重启 Agent Host" : "可同时保留 Claude Code、Codex、API、Ollama 等多个"}
            </span>
          </div>
          {adapters.map((a, i) => (
            <div className="adapter-row" key={`${i}-${a.templateId}-${a.values.id ?? ""}`}>
              <span>
                <strong>{getAdapterTemplate(a.templateId)?.label ?? a.templateId}</strong>
                <span className="muted">
                  {" · "}@{a.values.id || "(default)"}
                </span>
              </span>
              <button type="button" className="link link-danger" disabled={host.busy} onClick={() => remove(i)}>
                移除
              </button>
            </div>
          ))}
        </div>
      )}

      {active === null ? (
        <div className="template-chooser">
          {listAdapterTemplates().map((t) => (
            <button type="button" key={t.id} className="template-button" onClick={() => pick(t)}>
              <strong>{t.label}</strong>
              <span className="muted">{t.description}</span>
            </button>
          ))}
          <p className="muted small">↑ 点击继续添加 AI；保存后这些 AI 会同时出现在房间右侧成员列表和 @ 菜单里</p>
        </div>
      ) : (
        <div className="settings-box adapter-form">
          <div className="settings-box-head">
            <strong>{active.label}</strong>
            <button type="button" className="link" onClick={() => setActive(null)}>
              取消
            </button>
          </div>
          {active.preInstall && (
            <div className="preinstall">
              <div className="muted">前置安装:</div>
              <pre className="settings-pre">{active.preInstall.join("\n")}</pre>
            </div>
          )}
          {active.fields.map((f) => (
            <FieldInput
              key={f.key}
              field={f}
              value={form[f.key] ?? ""}
              onChange={(v) => setForm((prev) => ({ ...prev, [f.key]: v }))}
            />
          ))}
          <details className="toml-preview">
            <summary>实时 TOML 预览</summary>
            <pre className="settings-pre">{preview}</pre>
          </details>
          <div className="settings-row-buttons">
            <button type="button" className="btn btn-primary" disabled={host.busy} onClick={add}>
              {desktop ? "添加并应用" : "添加"}
            </button>
            <button type="button" className="btn" onClick={() => setActive(null)}>
              取消
            </button>
          </div>
        </div>
      )}

      {adapters.length > 0 && (
        <div className="config-output">
          <div className="config-output-title">完整 agent-host.toml</div>
          <label className="device-id-row">
            <span className="muted">device_id:</span>
            <input
              className="settings-input device-id-input"
              value={deviceId}
              spellCheck={false}
              onChange={(e) => save(e.target.value, adapters)}
            />
          </label>
          <AccountAgentToken
            signedIn={session !== null}
            hasToken={agentToken !== null}
            busy={tokenBusy || host.busy}
            onCreate={() => void makeAccountToken()}
            onClear={dropAccountToken}
          />
          <pre className="settings-pre config-text" data-testid="full-config">
            {shownConfig}
          </pre>
          {desktop ? (
            <DesktopAgentControls
              status={host.status}
              doctor={host.doctor}
              doctorRun={host.doctorRun}
              busy={host.busy}
              onAction={(action) => void host.act(action, fullConfig)}
              onRefresh={() => void host.refresh()}
            />
          ) : (
            <>
              <div className="settings-row-buttons">
                <button type="button" className="btn btn-primary" onClick={() => void copy()}>
                  复制
                </button>
                <button type="button" className="btn" onClick={() => downloadText(CONFIG_FILE_NAME, fullConfig)}>
                  下载 agent-host.toml
                </button>
              </div>
              <p className="muted small">
                存到 <code>{AGENT_HOST_CONFIG_PATH}</code>, 然后:
                <br />
                <code>{AGENT_HOST_RUN_COMMAND}</code>
              </p>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function downloadText(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // Revoked after the click has started the download.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
