// Turns a picked image into the square picture an account uploads as its avatar.

/** Largest picture accepted before decoding; bigger files are refused with a hint to compress. */
export const AVATAR_MAX_BYTES = 8 * 1024 * 1024;
/** Side of the uploaded square in pixels. */
export const AVATAR_SIDE_PX = 256;

/** The centred square of a width × height picture. */
export function centreSquare(width: number, height: number): { left: number; top: number; side: number } {
  const side = Math.min(width, height);
  return { side, left: Math.floor((width - side) / 2), top: Math.floor((height - side) / 2) };
}

export async function fileToAvatarDataUrl(file: File): Promise<string> {
  if (!file.type.startsWith("image/")) throw new Error("仅支持图片文件");
  if (file.size > AVATAR_MAX_BYTES) throw new Error("图片太大 (> 8 MB), 请先压缩");
  const bitmap = await createImageBitmap(file);
  try {
    const { left, top, side } = centreSquare(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = AVATAR_SIDE_PX;
    canvas.height = AVATAR_SIDE_PX;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("canvas 不可用");
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, left, top, side, side, 0, 0, AVATAR_SIDE_PX, AVATAR_SIDE_PX);
    return canvas.toDataURL("image/png");
  } finally {
    bitmap.close();
  }
}
