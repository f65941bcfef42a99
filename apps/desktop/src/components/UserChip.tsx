// Interim user chip: replaced by the real one when the accounts screens land.
export function UserChip() {
  return null;
}
