// The digest that an approval signs instead of the prompt itself: the agent side hashes the
// command it is about to run and must arrive at the same text.

/** SHA-256 of the prompt's UTF-8 bytes as 64 lower-case hex digits. */
export async function promptSha256Hex(prompt: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error("此页面不是安全连接（https），无法计算命令摘要");
  const digest = new Uint8Array(await subtle.digest("SHA-256", new TextEncoder().encode(prompt)));
  let hex = "";
  for (const b of digest) hex += b.toString(16).padStart(2, "0");
  return hex;
}
