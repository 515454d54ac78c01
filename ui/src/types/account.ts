// The account records the core sends (keys as the core writes them; optional keys are left out
// when absent) and the sign-in answers.

export interface Account {
  id: string;
  username: string;
  nickname?: string;
  notes?: string;
  tags?: string[];
  gameUid: string;
  isInUse: boolean;
  isSelected: boolean;
  lastUsedAt?: number;
  isPinned: boolean;
  pinnedAt?: number;
  manualGroupId?: string;
  groupOrder?: number;
  webAccountId?: string;
  gameAccountId?: string;
  lastCharacterName?: string;
  lastCharacterLevel?: number;
  lastCharacterAvatarUrl?: string;
  isShared: boolean;
  sharedByWebAccountId?: string;
}

export interface AccountGroup {
  id: string;
  name: string;
  gameUid: string;
  color?: string;
  order: number;
  createdAt: number;
}

export interface AuthStatus {
  isAuthenticated: boolean;
  email: string | null;
  webAccountId: string | null;
}

export interface BrowserLoginResult {
  success: boolean;
  email?: string | null;
  webAccountId?: string | null;
}
