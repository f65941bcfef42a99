export type {
  AgentOutputListener,
  ApprovalRequest,
  ChatAttachment,
  ChatMessage,
  Peer,
  ResizeAck,
  RoomAuth,
  RoomUser,
  UseRoomResult,
  WsStatus,
} from "./types";
export { agentOutputDecoders } from "./agentOutputDecoders";
export { inferRelayUrl, type RelayConfig } from "./relayUrl";
export { WsClient, buildUrl, INITIAL_BACKOFF_MS, JITTER, MAX_BACKOFF_MS, type WsClientOptions } from "./wsClient";
export { RoomSession, type RoomSnapshot } from "./roomSession";
export { storedToChat } from "./storedToChat";
export * from "./relayMessages";
