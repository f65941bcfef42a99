// Direct-message rooms: both people reach the same room id, whoever starts.

/** An id reduced to lower-case letters, digits and single "_" separators. */
export function stableId(id: string): string {
  return id
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

/** "dm-" and the two stable ids in increasing order, joined by "-". */
export function directRoomId(ownId: string, otherId: string): string {
  const [a, b] = [stableId(ownId), stableId(otherId)].sort();
  return `dm-${a}-${b}`;
}
