// One streaming UTF-8 decoder per running invocation, shared by the whole client, so a
// character split across two chunks comes out whole.

export const agentOutputDecoders = new Map<string, TextDecoder>();

/** Decodes a chunk; bytes of a character still incomplete are held for the next chunk. */
export function decodeAgentChunk(invocationId: string, bytes: Uint8Array): string {
  let decoder = agentOutputDecoders.get(invocationId);
  if (!decoder) {
    // Not fatal: malformed bytes become U+FFFD instead of stopping the output.
    decoder = new TextDecoder("utf-8", { fatal: false });
    agentOutputDecoders.set(invocationId, decoder);
  }
  return decoder.decode(bytes, { stream: true });
}

/** Ends an invocation's decoding: whatever is held back is discarded. */
export function releaseAgentDecoder(invocationId: string): void {
  const decoder = agentOutputDecoders.get(invocationId);
  if (!decoder) return;
  decoder.decode();
  agentOutputDecoders.delete(invocationId);
}
