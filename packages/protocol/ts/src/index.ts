export * from "./block.js";
export { canonicalJson } from "./canonicalJson.js";
export {
  Ed25519Signer,
  Ed25519Verifier,
  PUBLIC_KEY_LENGTH,
  SEED_LENGTH,
  SIGNATURE_LENGTH,
  type Signer,
  type Verifier,
} from "./ed25519.js";
export { bytesToHex, hexToBytes } from "./hex.js";
export { ValidationError, type Issue, type SafeParseResult, type Schema } from "./schema.js";
