// The game accounts of one panel: the command calls and the panel's copy of the list. The copy
// changes only after a command succeeded, and always as a new list (it is a shallow ref, so a
// list of thousands of accounts is never made deeply reactive).
import { ref, shallowRef } from 'vue';
import { errorText, invoke } from '@/bridge';
import type { Account, AccountGroup } from '@/types/account';
import { keepRepeated } from '@/utils/sameValue';

export function useAccounts() {
  const accounts = shallowRef<Account[]>([]);
  const isLoading = ref(false);
  const error = ref<string | null>(null);

  // A received list keeps the records it repeats: it comes again on every instance poll, and a
  // record that stays the same object renders nothing again and keeps its place in the order.
  const received = (list: Account[]): Account[] =>
    keepRepeated(new Map(accounts.value.map((a) => [a.id, a])), list, (a) => a.id);

  const patch = (accountId: string, change: Partial<Account>) =>
    void (accounts.value = accounts.value.map((a) => (a.id === accountId ? { ...a, ...change } : a)));

  // Sync, create and remove keep their failure's text for the panel.
  async function recorded<T>(work: () => Promise<T>): Promise<T> {
    error.value = null;
    try {
      return await work();
    } catch (e) {
      error.value = errorText(e);
      throw e;
    }
  }

  async function logged<T>(message: string, work: () => Promise<T>): Promise<T> {
    try {
      return await work();
    } catch (e) {
      console.error(message, e);
      throw e;
    }
  }

  async function syncAccounts(gameUid: string): Promise<Account[]> {
    isLoading.value = true;
    try {
      return await recorded(async () => (accounts.value = received(await invoke('sync_game_accounts', { gameUid }))));
    } finally {
      isLoading.value = false;
    }
  }

  async function getAccountsForGame(gameUid: string): Promise<Account[]> {
    try {
      accounts.value = received(await invoke('get_accounts_for_game', { gameUid }));
    } catch (e) {
      console.error('Failed to get accounts:', e);
    }
    return accounts.value;
  }

  // The in-use marks of the game's accounts as the running instances say them: only the accounts
  // whose mark changed are replaced, and a list whose marks all stand is kept as it is.
  function markInUse(gameUid: string, inUse: ReadonlySet<string>): void {
    let changed = false;
    const next = accounts.value.map((a) => {
      if (a.gameUid !== gameUid || a.isInUse === inUse.has(a.id)) return a;
      changed = true;
      return { ...a, isInUse: inUse.has(a.id) };
    });
    if (changed) accounts.value = next;
  }

  const createAccount = (username: string, gameUid: string) =>
    recorded(async () => {
      const account = await invoke('create_game_account', { username, gameUid });
      accounts.value = [...accounts.value, account];
      return account;
    });

  const removeAccount = (accountId: string, gameUid: string) =>
    recorded(async () => {
      await invoke('remove_game_account', { accountId, gameUid });
      accounts.value = accounts.value.filter((a) => a.id !== accountId);
    });

  const setSelection = (isSelected: (a: Account) => boolean, gameUid: string) =>
    void (accounts.value = accounts.value.map((a) =>
      a.gameUid !== gameUid || a.isSelected === isSelected(a) ? a : { ...a, isSelected: isSelected(a) },
    ));

  const selectAccount = (accountId: string, gameUid: string) =>
    logged('Failed to select account:', async () => {
      await invoke('select_account', { accountId, gameUid });
      setSelection((a) => a.id === accountId, gameUid);
    });

  const selectMultipleAccounts = (accountIds: string[], gameUid: string) =>
    logged('Failed to select multiple accounts:', async () => {
      await invoke('select_accounts', { accountIds, gameUid });
      const chosen = new Set(accountIds);
      setSelection((a) => chosen.has(a.id), gameUid);
    });

  const deselectAllAccounts = (gameUid: string) =>
    logged('Failed to deselect accounts:', async () => {
      await invoke('deselect_all_accounts', { gameUid });
      setSelection(() => false, gameUid);
    });

  const updateNickname = (accountId: string, nickname: string | null) =>
    logged('Failed to update nickname:', async () => {
      await invoke('update_account_nickname', { accountId, nickname });
      patch(accountId, { nickname: nickname ?? undefined });
    });

  const togglePin = (accountId: string, pinned: boolean) =>
    logged('Failed to toggle pin:', async () => {
      await invoke('set_account_pinned', { accountId, pinned });
      patch(accountId, { isPinned: pinned });
    });

  const updateAccountTags = (accountId: string, tags: string[]) =>
    logged('Failed to update account tags:', async () => {
      await invoke('update_account_tags', { accountId, tags });
      patch(accountId, { tags });
    });

  async function getTagsForGame(gameUid: string): Promise<string[]> {
    try {
      return await invoke('get_tags_for_game', { gameUid });
    } catch (e) {
      console.error('Failed to get tags for game:', e);
      return [];
    }
  }

  const createGroup = (gameUid: string, name: string): Promise<AccountGroup> =>
    invoke('create_account_group', { gameUid, name });
  const renameGroup = async (groupId: string, name: string) => void (await invoke('rename_account_group', { groupId, name }));
  const deleteGroup = async (groupId: string) => void (await invoke('delete_account_group', { groupId }));
  const reorderGroups = async (gameUid: string, groupIds: string[]) =>
    void (await invoke('reorder_account_groups', { gameUid, groupIds }));
  const setAccountGroup = async (accountId: string, groupId: string | null) =>
    void (await invoke('set_account_group', { accountId, groupId }));

  return {
    accounts,
    isLoading,
    error,
    syncAccounts,
    getAccountsForGame,
    markInUse,
    createAccount,
    removeAccount,
    selectAccount,
    selectMultipleAccounts,
    deselectAllAccounts,
    updateNickname,
    togglePin,
    updateAccountTags,
    getTagsForGame,
    createGroup,
    renameGroup,
    deleteGroup,
    reorderGroups,
    setAccountGroup,
  };
}

// The accounts the play button starts: those selected in the panel, as the core stores them,
// in the core's order (the order a batch launches them in).
export async function selectedAccountIdsForPlay(gameUid: string): Promise<string[]> {
  const accounts = await invoke('get_accounts_for_game', { gameUid });
  return accounts.filter((a) => a.isSelected).map((a) => a.id);
}
