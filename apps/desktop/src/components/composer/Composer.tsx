import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ChangeEvent, type KeyboardEvent, type Ref } from "react";
import type { RoomAdapter } from "../../lib/auth/authTypes";
import { classifyFile, withMediaType } from "../../lib/conversation/attachments";
import {
  candidateAdapters,
  candidateCount,
  detectMention,
  filterAdapters,
  filterUsages,
  focusAgentDraft,
  insertAdapter,
  insertUsage,
  keyAction,
  usagesOf,
  type MentionState,
} from "../../lib/conversation/mention";
import { readAsDataUrl, voiceClipName } from "../../lib/conversation/readFile";
import { speechRecognizer, transcriptOf } from "../../lib/conversation/speech";
import { RELAY_MAX_FRAME_BYTES } from "../../lib/room/relayMessages";
import type { ChatAttachment } from "../../lib/room/types";
import { MentionDropdown } from "./MentionDropdown";

export interface ComposerHandle {
  /** Starts an interactive invocation of the adapter, keeping what was typed. */
  focusAgent: (adapterId: string) => void;
  /** Whether the field holds text not sent yet. */
  hasDraft: () => boolean;
}

export interface ComposerProps {
  disabled: boolean;
  placeholder?: string;
  adapters: readonly RoomAdapter[];
  mentionSuggestions: readonly string[];
  onSend: (text: string) => void;
  /** False when the attachment cannot be sent (too big for one relay frame). */
  onSendAttachment?: (attachment: ChatAttachment) => boolean | void;
  /** Told about a failure the user should see: a file too big or unreadable, no microphone. */
  onError?: (message: string) => void;
  ref?: Ref<ComposerHandle>;
}

/** The field grows with its content up to this height, then scrolls. */
export const FIELD_MAX_HEIGHT_PX = 200;
/** Room in a frame for everything but the file's base64: the message's JSON, the data URL's head, the name. */
const ATTACHMENT_ENVELOPE_BYTES = 64 * 1024;
/**
 * Largest file offered for sending. A file travels whole, base64-encoded (4 bytes for every 3),
 * in one relay frame, and the relay closes a connection whose frame is over its limit.
 */
export const ATTACHMENT_MAX_BYTES = Math.floor((RELAY_MAX_FRAME_BYTES - ATTACHMENT_ENVELOPE_BYTES) / 4) * 3;
const tooBig = (name: string) => `文件太大 (> ${Math.floor((ATTACHMENT_MAX_BYTES / 1024 / 1024) * 10) / 10} MB)，无法发送: ${name}`;
const FILE_ACCEPT = "image/*,audio/*,.html,.htm,text/html";
const DEFAULT_PLACEHOLDER = "说点什么… (输入 @ 召唤 agent · Enter 发送)";

function stopStream(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

export function Composer({ disabled, placeholder, adapters, mentionSuggestions, onSend, onSendAttachment, onError, ref }: ComposerProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [draft, setDraft] = useState("");
  const [mention, setMention] = useState<MentionState | null>(null);
  const [active, setActive] = useState(0);
  const [recording, setRecording] = useState(false);
  const [listening, setListening] = useState(false);
  const composing = useRef(false);
  /** The caret we placed ourselves; its selection event must not reopen the menu. */
  const placedCaret = useRef<number | null>(null);
  const recorder = useRef<{ rec: MediaRecorder; stream: MediaStream; chunks: Blob[] } | null>(null);
  /** Set while microphone access is asked for: one recorder at a time. */
  const acquiring = useRef(false);
  const mounted = useRef(true);

  const candidates = useMemo(() => candidateAdapters(adapters, mentionSuggestions), [adapters, mentionSuggestions]);

  /** The text the height was last fitted to. */
  const fitted = useRef("");
  /** Fits the field's height to its text. Setting the height back to auto to measure it makes the
   *  engine lay out the whole room around the field a second time, so that is done only when the
   *  text got shorter or no longer fits below the cap; a key that adds to a line that still fits costs
   *  nothing. */
  const resize = useCallback(() => {
    const el = field.current;
    if (!el) return;
    // Text only ever added can need more lines, never fewer.
    const shrank = el.value.length < fitted.current.length || (el.value.length === fitted.current.length && el.value !== fitted.current);
    fitted.current = el.value;
    if (!shrank && (el.style.height === `${FIELD_MAX_HEIGHT_PX}px` || el.scrollHeight <= el.clientHeight)) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, FIELD_MAX_HEIGHT_PX)}px`;
  }, []);

  /** After the next frame: focus, put the caret, fit the height. The caret stays where it is when
   *  the text is no longer `text` (typing went on before the frame came). */
  const settle = useCallback(
    (caret: number | "end", text?: string) => {
      requestAnimationFrame(() => {
        const el = field.current;
        if (!el) return;
        if (text !== undefined && el.value !== text) {
          resize();
          return;
        }
        const at = caret === "end" ? el.value.length : caret;
        placedCaret.current = at;
        el.focus();
        el.setSelectionRange(at, at);
        resize();
      });
    },
    [resize],
  );

  const detect = (text: string, caret: number | null) => {
    setMention(detectMention(text, caret, candidates));
    setActive(0);
  };

  const onChange = (e: ChangeEvent<HTMLTextAreaElement>) => {
    setDraft(e.target.value);
    placedCaret.current = null;
    detect(e.target.value, e.target.selectionStart);
    resize();
  };

  const onCaretMove = () => {
    const el = field.current;
    if (!el) return;
    if (placedCaret.current !== null && placedCaret.current === el.selectionStart) return;
    placedCaret.current = null;
    detect(el.value, el.selectionStart);
  };

  const submit = () => {
    const text = draft.trim();
    if (text === "") return;
    onSend(text);
    setDraft("");
    setMention(null);
    requestAnimationFrame(resize);
  };

  const pickAdapter = (id: string) => {
    if (!mention) return;
    const edit = insertAdapter(draft, mention, id);
    setDraft(edit.draft);
    const adapter = candidates.find((a) => a.id === id);
    setMention(adapter && usagesOf(adapter).length > 0 ? { stage: "args", start: edit.caret, end: edit.caret, query: "", adapter } : null);
    setActive(0);
    settle(edit.caret, edit.draft);
  };

  const pickUsage = (template: string) => {
    if (!mention) return;
    const edit = insertUsage(draft, mention, template);
    setDraft(edit.draft);
    setMention(null);
    settle(edit.caret, edit.draft);
  };

  const pick = (index: number) => {
    if (!mention) return;
    if (mention.stage === "adapter") {
      const chosen = filterAdapters(candidates, mention.query)[index];
      if (chosen) pickAdapter(chosen.id);
    } else {
      const chosen = filterUsages(usagesOf(mention.adapter), mention.query)[index];
      if (chosen) pickUsage(chosen.template);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // WebKit reports the Enter that confirms an input-method candidate as key code 229 after compositionend.
    const imeBusy = composing.current || e.nativeEvent.isComposing || e.keyCode === 229;
    const count = mention ? candidateCount(mention, candidates) : 0;
    const action = keyAction({ key: e.key, shiftKey: e.shiftKey, composing: imeBusy }, mention !== null, count, active);
    switch (action.type) {
      case "none":
        return;
      case "move":
        e.preventDefault();
        setActive(action.active);
        return;
      case "pick":
        e.preventDefault();
        pick(action.index);
        return;
      case "dismiss":
        e.preventDefault();
        setMention(null);
        return;
      case "send":
        e.preventDefault();
        submit();
        return;
    }
  };

  useImperativeHandle(
    ref,
    () => ({
      focusAgent: (adapterId: string) => {
        setDraft((d) => focusAgentDraft(d, adapterId));
        setMention(null);
        settle("end");
      },
      hasDraft: () => (field.current?.value.trim() ?? "") !== "",
    }),
    [settle],
  );

  // Take the focus when first usable: the field starts disabled while the room connects.
  const focusedOnce = useRef(false);
  useEffect(() => {
    if (disabled || focusedOnce.current) return;
    focusedOnce.current = true;
    field.current?.focus();
  }, [disabled]);

  // Release the microphone if the composer goes away while recording; a stream granted after
  // that is released as it arrives.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const held = recorder.current;
      recorder.current = null;
      if (held) stopStream(held.stream);
    };
  }, []);

  const sendFiles = async (files: File[]) => {
    for (const file of files) {
      const kind = classifyFile(file.name, file.type);
      if (!kind) continue;
      if (file.size > ATTACHMENT_MAX_BYTES) {
        onError?.(tooBig(file.name));
        continue;
      }
      let raw: string;
      try {
        raw = await readAsDataUrl(file);
      } catch {
        // The rest of the picked files are not sent either: the user picks again.
        onError?.(`无法读取文件: ${file.name}`);
        return;
      }
      const dataUrl = kind.kind === "html" ? withMediaType(raw, "text/html") : raw;
      const attachment = { kind: kind.kind, name: file.name, mime: kind.mime, dataUrl, size: file.size } as ChatAttachment;
      if (onSendAttachment?.(attachment) === false) onError?.(tooBig(file.name));
    }
  };

  const onFilesPicked = (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const files = Array.from(input.files ?? []);
    void sendFiles(files).finally(() => {
      input.value = "";
    });
  };

  const toggleRecording = async () => {
    if (acquiring.current) return;
    const held = recorder.current;
    if (held) {
      if (held.rec.state === "inactive") return;
      held.rec.onstop = () => {
        const mime = held.rec.mimeType || "audio/webm";
        const blob = new Blob(held.chunks, { type: mime });
        stopStream(held.stream);
        recorder.current = null;
        setRecording(false);
        const name = voiceClipName();
        readAsDataUrl(blob)
          .then((dataUrl) => {
            if (onSendAttachment?.({ kind: "audio", name, mime, dataUrl, size: blob.size }) === false) onError?.(tooBig(name));
          })
          .catch(() => {});
      };
      held.rec.stop();
      return;
    }
    acquiring.current = true;
    let stream: MediaStream | null = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      if (!mounted.current) {
        stopStream(stream);
        return;
      }
      const rec = new MediaRecorder(stream);
      const chunks: Blob[] = [];
      rec.ondataavailable = (ev) => {
        if (ev.data.size > 0) chunks.push(ev.data);
      };
      rec.start();
      recorder.current = { rec, stream, chunks };
      setRecording(true);
    } catch {
      if (stream) stopStream(stream);
      onError?.("无法使用麦克风：请检查麦克风是否连接，并允许本应用使用麦克风。");
    } finally {
      acquiring.current = false;
    }
  };

  const startListening = () => {
    const Ctor = speechRecognizer();
    if (!Ctor || listening) return;
    const rec = new Ctor();
    rec.lang = "zh-CN";
    rec.interimResults = true;
    rec.continuous = false;
    rec.onresult = (ev) => setDraft(transcriptOf(ev.results));
    rec.onend = () => setListening(false);
    rec.onerror = () => setListening(false);
    try {
      rec.start();
      setListening(true);
    } catch {
      setListening(false);
    }
  };

  const showMenu = mention !== null && candidateCount(mention, candidates) > 0;
  const attachDisabled = disabled || !onSendAttachment;
  return (
    <div className="composer">
      <div className="composer-tools">
        <button type="button" className="composer-tool" disabled={disabled} onClick={startListening}>
          {listening ? "听写中" : "语音转文字"}
        </button>
        <button type="button" className={`composer-tool${recording ? " on" : ""}`} disabled={attachDisabled} onClick={() => void toggleRecording()}>
          {recording ? "停止录音" : "发语音"}
        </button>
        <button type="button" className="composer-tool" disabled={attachDisabled} onClick={() => fileInput.current?.click()}>
          图片 / HTML
        </button>
        <input ref={fileInput} type="file" multiple accept={FILE_ACCEPT} hidden onChange={onFilesPicked} data-testid="composer-file" />
      </div>
      <div className="composer-row">
        <div className="composer-field">
          {showMenu && (
            <MentionDropdown
              stage={mention.stage}
              query={mention.stage === "adapter" ? mention.query : ""}
              adapters={candidates}
              activeAdapter={mention.stage === "args" ? mention.adapter : null}
              argsQuery={mention.stage === "args" ? mention.query : ""}
              active={active}
              onActiveChange={setActive}
              onPick={(v) => (mention.stage === "adapter" ? pickAdapter(v) : pickUsage(v))}
            />
          )}
          <textarea
            ref={field}
            rows={1}
            value={draft}
            disabled={disabled}
            placeholder={placeholder ?? (disabled ? "连接中…" : DEFAULT_PLACEHOLDER)}
            aria-label="消息"
            onChange={onChange}
            onSelect={onCaretMove}
            onClick={onCaretMove}
            onKeyDown={onKeyDown}
            onCompositionStart={() => {
              composing.current = true;
            }}
            onCompositionEnd={() => {
              composing.current = false;
            }}
          />
        </div>
        <button type="button" className="btn btn-primary composer-send" aria-label="发送" disabled={disabled || draft.trim() === ""} onClick={submit}>
          发送
        </button>
      </div>
    </div>
  );
}
