import { useState } from "react";
import { resolveAvatarSrc } from "../../lib/auth/avatarSrc";
import { AVATAR_FONT_PX, hashColor, initials, type AvatarSize } from "../../lib/conversation/avatar";
import "../../styles/conversation.css";

export interface AvatarProps {
  /** The identity the initials and shade derive from. */
  seed: string;
  /** Display text used for the initials and the accessible label instead of the seed. */
  label?: string;
  size?: AvatarSize;
  src?: string | null;
  className?: string;
}

/** Initials on a grey disc, or the picture when one loads. */
export function Avatar({ seed, label, size = 32, src, className }: AvatarProps) {
  const [failed, setFailed] = useState<string | null>(null);
  const url = resolveAvatarSrc(src);
  const name = label ?? seed;
  const style = { width: size, height: size, fontSize: AVATAR_FONT_PX[size], background: hashColor(seed) };
  return (
    <span className={`avatar${className ? ` ${className}` : ""}`} style={style} role="img" aria-label={name}>
      {url && url !== failed ? (
        <img src={url} alt="" width={size} height={size} draggable={false} onError={() => setFailed(url)} />
      ) : (
        initials(name)
      )}
    </span>
  );
}
