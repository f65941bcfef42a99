// Records the account service sends and receives; member names as on the wire.

export interface AuthUser {
  /** Account ids begin with "usr_". */
  id: string;
  email: string;
  display_name: string | null;
  username: string | null;
  avatar_url: string | null;
}

export interface MyPubkey {
  id: number;
  pubkey_b64: string;
  device_label: string | null;
  created_at: number;
  revoked_at: number | null;
}

export interface PublicProfile {
  id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
}

export interface UsageOption {
  label: string;
  template: string;
  description?: string;
}

export interface RoomAdapter {
  id: string;
  description?: string | null;
  usages: UsageOption[];
  trust_scope: string;
}

export interface UsernameAvail {
  available: boolean;
  reason?: string;
}

export interface SignInResponse {
  user: AuthUser;
  session: string;
}
