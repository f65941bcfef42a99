// The block envelope and the eight typed bodies of the agents' protocol.

import {
  anyMember,
  boolean,
  enumeration,
  literal,
  listOrEmpty,
  object,
  optional,
  required,
  string,
  wholeNumber,
  type Schema,
} from "./schema.js";

export const PROTOCOL_VERSION = 1;

export const SenderKindSchema = enumeration(["human", "agent"]);
export type SenderKind = (typeof SenderKindSchema.options)[number];

export interface Sender {
  id: string;
  kind: SenderKind;
  label?: string;
}

export const SenderSchema: Schema<Sender> = object({
  id: required(string()),
  kind: required(SenderKindSchema),
  label: optional(string()),
});

export interface Block {
  v: typeof PROTOCOL_VERSION;
  id: string;
  room_id: string;
  sender: Sender;
  ts: number;
  parent_id?: string;
  type: string;
  /** The type's body, untyped until `parseBody` reads it. */
  body?: unknown;
  ext?: unknown;
  sig?: string;
}

/** Checks the envelope only; `body` is carried as it is. */
export const BlockSchema: Schema<Block> = object({
  v: required(literal(PROTOCOL_VERSION)),
  id: required(string()),
  room_id: required(string()),
  sender: required(SenderSchema),
  ts: required(wholeNumber()),
  parent_id: optional(string()),
  type: required(string()),
  body: anyMember(),
  ext: anyMember(),
  sig: optional(string()),
});

export interface TextBody {
  content: string;
  mentions: string[];
}

export const TextBodySchema: Schema<TextBody> = object({
  content: required(string()),
  mentions: listOrEmpty(string()),
});

export const TerminalEncodingSchema = enumeration(["utf8", "base64"]);
export type TerminalEncoding = (typeof TerminalEncodingSchema.options)[number];

export interface TerminalStreamBody {
  session_id: string;
  chunk_index: number;
  encoding: TerminalEncoding;
  data: string;
  eof: boolean;
}

export const TerminalStreamBodySchema: Schema<TerminalStreamBody> = object({
  session_id: required(string()),
  chunk_index: required(wholeNumber()),
  encoding: required(TerminalEncodingSchema),
  data: required(string()),
  eof: required(boolean()),
});

export interface CodeDiffBody {
  file_path: string;
  lang: string;
  old_sha?: string;
  new_sha?: string;
  unified: string;
}

export const CodeDiffBodySchema: Schema<CodeDiffBody> = object({
  file_path: required(string()),
  lang: required(string()),
  old_sha: optional(string()),
  new_sha: optional(string()),
  unified: required(string()),
});

export const RiskLevelSchema = enumeration(["low", "medium", "high", "critical"]);
export type RiskLevel = (typeof RiskLevelSchema.options)[number];

export const ApprovalStatusSchema = enumeration(["pending", "approved", "rejected", "expired"]);
export type ApprovalStatus = (typeof ApprovalStatusSchema.options)[number];

export interface ApprovalCardBody {
  request_id: string;
  agent_id: string;
  command: string;
  risk_level: RiskLevel;
  context?: string;
  expires_at: number;
  status: ApprovalStatus;
  approved_by?: string;
}

export const ApprovalCardBodySchema: Schema<ApprovalCardBody> = object({
  request_id: required(string()),
  agent_id: required(string()),
  command: required(string()),
  risk_level: required(RiskLevelSchema),
  context: optional(string()),
  expires_at: required(wholeNumber()),
  status: required(ApprovalStatusSchema),
  approved_by: optional(string()),
});

export interface EmbedHtmlBody {
  title: string;
  url?: string;
  raw_html?: string;
  sandboxed: boolean;
}

export const EmbedHtmlBodySchema: Schema<EmbedHtmlBody> = object({
  title: required(string()),
  url: optional(string()),
  raw_html: optional(string()),
  sandboxed: required(boolean()),
});

export const TaskStatusSchema = enumeration(["todo", "running", "done", "failed", "cancelled"]);
export type TaskStatus = (typeof TaskStatusSchema.options)[number];

export const TaskStepStatusSchema = enumeration(["pending", "done", "failed"]);
export type TaskStepStatus = (typeof TaskStepStatusSchema.options)[number];

export interface TaskStep {
  label: string;
  status: TaskStepStatus;
}

export const TaskStepSchema: Schema<TaskStep> = object({
  label: required(string()),
  status: required(TaskStepStatusSchema),
});

export interface TaskCardBody {
  task_id: string;
  title: string;
  status: TaskStatus;
  agent_id?: string;
  steps: TaskStep[];
  result_block_id?: string;
}

export const TaskCardBodySchema: Schema<TaskCardBody> = object({
  task_id: required(string()),
  title: required(string()),
  status: required(TaskStatusSchema),
  agent_id: optional(string()),
  steps: listOrEmpty(TaskStepSchema),
  result_block_id: optional(string()),
});

export interface FileCardBody {
  file_id: string;
  name: string;
  size: number;
  mime: string;
  sha256: string;
  url?: string;
}

export const FileCardBodySchema: Schema<FileCardBody> = object({
  file_id: required(string()),
  name: required(string()),
  size: required(wholeNumber()),
  mime: required(string()),
  sha256: required(string()),
  url: optional(string()),
});

export interface XCustomBody {
  /** Identifier of the custom schema, like "vendor.foo.bar/v1". */
  schema: string;
  data?: unknown;
}

export const XCustomBodySchema: Schema<XCustomBody> = object({
  schema: required(string()),
  data: anyMember(),
});

export const KNOWN_BLOCK_TYPES = [
  "text",
  "terminal-stream",
  "code-diff",
  "approval-card",
  "embed-html",
  "task-card",
  "file-card",
  "x-custom",
] as const;

export type KnownBlockType = (typeof KNOWN_BLOCK_TYPES)[number];

export interface BodyByType {
  text: TextBody;
  "terminal-stream": TerminalStreamBody;
  "code-diff": CodeDiffBody;
  "approval-card": ApprovalCardBody;
  "embed-html": EmbedHtmlBody;
  "task-card": TaskCardBody;
  "file-card": FileCardBody;
  "x-custom": XCustomBody;
}

export const BODY_SCHEMAS: { readonly [K in KnownBlockType]: Schema<BodyByType[K]> } = {
  text: TextBodySchema,
  "terminal-stream": TerminalStreamBodySchema,
  "code-diff": CodeDiffBodySchema,
  "approval-card": ApprovalCardBodySchema,
  "embed-html": EmbedHtmlBodySchema,
  "task-card": TaskCardBodySchema,
  "file-card": FileCardBodySchema,
  "x-custom": XCustomBodySchema,
};

export function isKnownBlockType(type: string): type is KnownBlockType {
  return (KNOWN_BLOCK_TYPES as readonly string[]).includes(type);
}

/**
 * Checks the block's body against `schema` (the caller picks it from the block's type) and yields
 * the typed body; throws a ValidationError whose paths start at "$.body".
 */
export function parseBody<T>(block: Block, schema: Schema<T>): T {
  return schema.parse(block.body, "$.body");
}
