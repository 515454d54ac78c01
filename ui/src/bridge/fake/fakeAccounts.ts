// The fake core's sign-in session and game accounts, answering the account commands the way the
// native handlers do: the backend's account lists per game (tests fill `backend`), the stored
// accounts (`stored`) and their groups (`groups`), and a session that tests can sign in, sign out or
// let expire.
import type { Account, AccountGroup } from '@/types/account';
import type { FakeHandlers } from './handlers';
import { CODES } from '../native-codes';


// An account as the backend lists it.
export interface BackendAccount {
  gameAccountId: string;
  username: string;
  lastCharacterName?: string;
  lastCharacterLevel?: number;
  lastCharacterAvatarUrl?: string;
  isShared?: boolean;
}

// The core rejects these commands with a code beside the text; the page acts on the code.
const NOT_SIGNED_IN = { code: CODES.NOT_AUTHENTICATED, message: 'Not authenticated. Please log in first.' };

export class FakeAccounts {
  // Whether the catalogue holds a game of that uid (a group is made only for a known game).
  constructor(private readonly knownGame: (uid: string) => boolean = () => true) {}

  signedIn = false;
  email = 'player@example.test';
  webAccountId = 'web-1';
  // Set: the backend answers 401 to every account request (the session ended on its side).
  sessionExpired = false;
  backend: Record<string, BackendAccount[]> = {};
  stored: Account[] = [];
  groups: AccountGroup[] = [];
  // Set: a sign-in waits, as the core's does, until the user completes it in the browser
  // (`completeSignIns`) or it is cancelled (`cancel_browser_login`).
  signInWaits = false;
  private waitingSignIns: { complete: () => void; cancel: () => void }[] = [];
  private nextId = 1;

  // The browser sign-ins waiting end as the core's do once the portal sent the user back.
  completeSignIns(): void {
    for (const signIn of this.waitingSignIns.splice(0)) signIn.complete();
  }

  private newId(): string {
    return `account-${this.nextId++}`;
  }

  // A new stored account as the core makes one: its token (never set for a game account) and its
  // place in a group are written out empty.
  private newAccount(fields: Pick<Account, 'username' | 'gameUid'> & Partial<Account>): Account {
    const made = { id: this.newId(), isInUse: false, isSelected: false, isPinned: false, isShared: false, groupOrder: 0, ...fields };
    return Object.assign(made, { token: '' });
  }

  private backendCall(failurePrefix: string): void {
    if (!this.signedIn) throw NOT_SIGNED_IN;
    if (this.sessionExpired) throw { code: CODES.UNAUTHORIZED, message: `${failurePrefix}Unauthorized: session expired` };
  }

  private find(id: unknown): Account {
    const account = this.stored.find((a) => a.id === id);
    if (!account) throw `Account not found: ${String(id)}`;
    return account;
  }

  private ofGame = (gameUid: unknown) => this.stored.filter((a) => a.gameUid === gameUid);

  private group(id: unknown): AccountGroup {
    const group = this.groups.find((g) => g.id === id);
    if (!group) throw `Group not found: ${String(id)}`;
    return group;
  }

  private sync(gameUid: string): Account[] {
    this.backendCall('Failed to fetch game accounts: ');
    const listed = this.backend[gameUid] ?? [];
    const taken = new Set<Account>();
    const kept: Account[] = [];
    const byBackendId = new Map<string, Account>();
    const byUsername = new Map<string, Account>();
    for (const a of this.ofGame(gameUid)) {
      if (a.gameAccountId !== undefined) byBackendId.set(a.gameAccountId, a);
      else if (!byUsername.has(a.username)) byUsername.set(a.username, a);
    }
    const free = (a: Account | undefined) => (a && !taken.has(a) ? a : undefined);
    for (const remote of listed) {
      let account = free(byBackendId.get(remote.gameAccountId)) ?? free(byUsername.get(remote.username));
      if (!account) {
        account = this.newAccount({ username: remote.username, gameUid });
      }
      taken.add(account);
      Object.assign(account, {
        username: remote.username,
        gameAccountId: remote.gameAccountId,
        webAccountId: this.webAccountId,
        isShared: remote.isShared === true,
      });
      for (const key of ['lastCharacterName', 'lastCharacterLevel', 'lastCharacterAvatarUrl'] as const) {
        if (remote[key] !== undefined) (account as unknown as Record<string, unknown>)[key] = remote[key];
      }
      kept.push(account);
    }
    const others = this.stored.filter((a) => a.gameUid !== gameUid);
    const localOnly = this.ofGame(gameUid).filter((a) => !taken.has(a) && a.gameAccountId === undefined);
    this.stored = [...others, ...localOnly, ...kept];
    return this.ofGame(gameUid);
  }

  handlers(): FakeHandlers {
    return {
      get_auth_status: () => ({
        isAuthenticated: this.signedIn,
        email: this.signedIn ? this.email : null,
        webAccountId: this.signedIn ? this.webAccountId : null,
      }),
      browser_login: () => {
        const signIn = () => {
          this.signedIn = true;
          this.sessionExpired = false;
          return { success: true, email: this.email, webAccountId: this.webAccountId };
        };
        if (!this.signInWaits) return signIn();
        return new Promise((resolve, reject) => {
          this.waitingSignIns.push({
            complete: () => resolve(signIn()),
            cancel: () => reject({ code: CODES.SIGN_IN_CANCELLED, message: 'Authorization was cancelled or timed out.' }),
          });
        });
      },
      cancel_browser_login: () => {
        for (const signIn of this.waitingSignIns.splice(0)) signIn.cancel();
        return null;
      },
      logout: () => {
        this.signedIn = false;
        return null;
      },
      sync_game_accounts: (args) => this.sync(String(args.gameUid)),
      get_accounts_for_game: (args) => this.ofGame(args.gameUid),
      get_accounts: () => this.stored,
      create_game_account: (args) => {
        this.backendCall('Failed to create game account: ');
        const gameUid = String(args.gameUid);
        const username = String(args.username);
        const gameAccountId = `backend-${this.nextId}`;
        (this.backend[gameUid] ??= []).push({ gameAccountId, username });
        const account = this.newAccount({ username, gameUid, gameAccountId });
        this.stored.push(account);
        return account;
      },
      remove_game_account: (args) => {
        this.backendCall('Failed to delete game account: ');
        const account = this.stored.find((a) => a.id === args.accountId);
        if (account?.gameAccountId !== undefined) {
          const list = this.backend[account.gameUid] ?? [];
          this.backend[account.gameUid] = list.filter((r) => r.gameAccountId !== account.gameAccountId);
        }
        this.stored = this.stored.filter((a) => a.id !== args.accountId);
        return null;
      },
      select_account: (args) => {
        for (const a of this.ofGame(args.gameUid)) a.isSelected = a.id === args.accountId;
        return null;
      },
      select_accounts: (args) => {
        const ids = new Set(args.accountIds as string[]);
        for (const a of this.ofGame(args.gameUid)) a.isSelected = ids.has(a.id);
        return null;
      },
      deselect_all_accounts: (args) => {
        for (const a of this.ofGame(args.gameUid)) a.isSelected = false;
        return null;
      },
      update_account_nickname: (args) => {
        const account = this.find(args.accountId);
        const text = typeof args.nickname === 'string' ? args.nickname.trim() : '';
        if (text) account.nickname = text;
        else delete account.nickname;
        return null;
      },
      set_account_pinned: (args) => {
        const account = this.find(args.accountId);
        account.isPinned = args.pinned === true;
        if (account.isPinned) account.pinnedAt = Math.floor(Date.now() / 1000);
        else delete account.pinnedAt;
        return null;
      },
      update_account_tags: (args) => {
        const account = this.find(args.accountId);
        const tags = [...new Set((args.tags as string[]).map((t) => t.trim()).filter((t) => t !== ''))];
        if (tags.length > 0) account.tags = tags;
        else delete account.tags;
        return null;
      },
      create_account_group: (args) => {
        const gameUid = String(args.gameUid);
        if (!gameUid.trim()) throw 'Game uid is empty';
        if (!args.name.trim()) throw 'Group name is empty';
        if (!this.knownGame(gameUid)) throw `Game not found: ${gameUid}`;
        const orders = this.groups.filter((g) => g.gameUid === gameUid).map((g) => g.order);
        const group: AccountGroup = {
          id: `group-${this.nextId++}`,
          gameUid,
          name: args.name,
          order: orders.length > 0 ? Math.max(...orders) + 1 : 1,
          createdAt: Math.floor(Date.now() / 1000),
        };
        this.groups.push(group);
        return group;
      },
      rename_account_group: (args) => {
        this.group(args.groupId).name = args.name.trim();
        return null;
      },
      delete_account_group: (args) => {
        this.group(args.groupId);
        for (const a of this.stored) {
          if (a.manualGroupId !== args.groupId) continue;
          delete a.manualGroupId;
          a.groupOrder = 0;
        }
        this.groups = this.groups.filter((g) => g.id !== args.groupId);
        return null;
      },
      reorder_account_groups: (args) => {
        const groups = args.groupIds.map((id) => this.group(id));
        const stranger = groups.find((g) => g.gameUid !== args.gameUid);
        if (stranger) throw `Group ${stranger.id} does not belong to game ${args.gameUid}`;
        groups.forEach((g, position) => (g.order = position));
        return null;
      },
      set_account_group: (args) => {
        const groupId = args.groupId ?? null;
        if (groupId !== null) this.group(groupId);
        const account = this.find(args.accountId);
        if (groupId === null) {
          delete account.manualGroupId;
          account.groupOrder = 0;
        } else {
          const orders = this.stored.filter((a) => a !== account && a.manualGroupId === groupId).map((a) => a.groupOrder ?? 0);
          account.manualGroupId = groupId;
          account.groupOrder = orders.length > 0 ? Math.max(...orders) + 1 : 1;
        }
        return null;
      },
      get_tags_for_game: (args) => {
        const tags = new Set(this.ofGame(args.gameUid).flatMap((a) => a.tags ?? []));
        return [...tags].sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : a.toLowerCase() > b.toLowerCase() ? 1 : 0));
      },
    };
  }
}
