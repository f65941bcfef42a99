import * as ed from "@noble/ed25519";
import { sha512 } from "@noble/hashes/sha2.js";

// Synchronous signing and verification need the hash supplied up front.
ed.hashes.sha512 = sha512;

export const SEED_LENGTH = 32;
export const PUBLIC_KEY_LENGTH = 32;
export const SIGNATURE_LENGTH = 64;

export interface Signer {
  sign(message: Uint8Array): Uint8Array;
}

export interface Verifier {
  verify(message: Uint8Array, signature: Uint8Array): boolean;
}

/** Pure Ed25519 (RFC 8032): deterministic, no pre-hashing, no context. Holds only the seed. */
export class Ed25519Signer implements Signer {
  // A private field keeps the seed out of enumeration, JSON and inspection.
  readonly #seed: Uint8Array;

  private constructor(seed: Uint8Array) {
    this.#seed = seed;
  }

  static fromSeed(seed: Uint8Array): Ed25519Signer {
    if (seed.length !== SEED_LENGTH) throw new Error("seed must be 32 bytes");
    return new Ed25519Signer(Uint8Array.from(seed));
  }

  /** Derived from the seed on each call. */
  publicKey(): Uint8Array {
    return ed.getPublicKey(this.#seed);
  }

  sign(message: Uint8Array): Uint8Array {
    return ed.sign(message, this.#seed);
  }
}

/**
 * Verifies with the ZIP 215 rules: unreduced point encodings accepted, S below the group order,
 * cofactored equation. Never throws.
 */
export class Ed25519Verifier implements Verifier {
  readonly #publicKey: Uint8Array;

  private constructor(publicKey: Uint8Array) {
    this.#publicKey = publicKey;
  }

  static fromPublicKey(publicKey: Uint8Array): Ed25519Verifier {
    if (publicKey.length !== PUBLIC_KEY_LENGTH) throw new Error("public key must be 32 bytes");
    return new Ed25519Verifier(Uint8Array.from(publicKey));
  }

  verify(message: Uint8Array, signature: Uint8Array): boolean {
    if (signature.length !== SIGNATURE_LENGTH) return false;
    try {
      return ed.verify(signature, message, this.#publicKey, { zip215: true });
    } catch {
      return false;
    }
  }
}
