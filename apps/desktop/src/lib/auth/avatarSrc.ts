import { inferAuthBase } from "./authBase";

/** Where an `avatar_url` is loaded from: service paths ("/avatars/…") go to the service base; other texts unchanged. */
export function resolveAvatarSrc(src: string | null | undefined): string | undefined {
  if (!src) return undefined;
  return src.startsWith("/") ? inferAuthBase() + src : src;
}
