import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Account } from '@/types/account';
import type { Game, RunningInstance } from '@/types/game';
import AccountsGrid from './AccountsGrid.vue';
import GameAccounts from './GameAccounts.vue';

let core: FakeCore;
const game: Game = { uid: 'river', name: 'River', status: 'installed' };

const stored = (id: string, extra: Partial<Account> = {}): Account => ({
  id,
  username: id,
  gameUid: 'river',
  gameAccountId: `b-${id}`,
  isInUse: false,
  isSelected: false,
  isPinned: false,
  isShared: false,
  ...extra,
});

const instance = (id: string): RunningInstance => ({ instanceId: id, gameUid: 'river', accountId: id, startedAt: 1 });

async function mountPanel() {
  const pinia = freshPinia();
  const wrapper = mountWithApp(GameAccounts, { props: { game } }, pinia);
  for (let i = 0; i < 5; i++) await settle();
  return { wrapper, games: useGamesStore(), toasts: useToastsStore() };
}

beforeEach(() => {
  setLanguage('en');
  core = useFakeCore();
  core.accounts.signedIn = true;
  core.accounts.backend.river = [{ gameAccountId: 'b-a', username: 'a' }, { gameAccountId: 'b-b', username: 'b', isShared: true }];
  core.accounts.stored = [stored('a'), stored('b', { isShared: true })];
});

afterEach(() => vi.useRealTimers());

describe('following the running instances', () => {
  it('resyncs once, 3000 ms after the last shrink; unmounting cancels a pending resync', async () => {
    vi.useFakeTimers();
    const { wrapper, games } = await mountPanel();
    games.setRunningInstances([instance('a'), instance('b')]);
    await settle();
    core.clearCalls();
    games.setRunningInstances([instance('a')]);
    await settle();
    vi.advanceTimersByTime(2000);
    games.setRunningInstances([]);
    await settle();
    vi.advanceTimersByTime(2999);
    expect(core.callsOf('sync_game_accounts')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(core.callsOf('sync_game_accounts')).toHaveLength(1);

    games.setRunningInstances([instance('a')]);
    await settle();
    games.setRunningInstances([]);
    await settle();
    wrapper.unmount();
    vi.advanceTimersByTime(5000);
    expect(core.callsOf('sync_game_accounts')).toHaveLength(1);
  });

  it('a poll changes the in-use marks of the accounts it names, without asking for the list again', async () => {
    const { wrapper, games } = await mountPanel();
    const grid = () => wrapper.findComponent(AccountsGrid);
    core.clearCalls();
    games.setRunningInstances([instance('a')]);
    await settle();
    const marked = grid().props('accounts');
    expect(marked.map((a) => [a.id, a.isInUse])).toEqual([
      ['a', true],
      ['b', false],
    ]);
    // The same instances again: the very same list, so nothing renders again.
    games.setRunningInstances([instance('a')]);
    await settle();
    expect(grid().props('accounts')).toBe(marked);
    games.setRunningInstances([instance('b')]);
    await settle();
    expect(grid().props('accounts').map((a) => [a.id, a.isInUse])).toEqual([
      ['a', false],
      ['b', true],
    ]);
    expect(grid().props('accounts')[0]).not.toBe(marked[0]);
    expect(core.callsOf('get_accounts_for_game')).toEqual([]);
    expect(core.callsOf('sync_game_accounts')).toEqual([]);
  });

  it('shows the accounts the core holds while the backend is asked', async () => {
    core.hold('sync_game_accounts');
    const { wrapper } = await mountPanel();
    expect(wrapper.findComponent(AccountsGrid).props('accounts').map((a) => a.id)).toEqual(['a', 'b']);
    core.accounts.backend.river = [{ gameAccountId: 'b-a', username: 'a' }];
    core.release('sync_game_accounts');
    for (let i = 0; i < 3; i++) await settle();
    expect(wrapper.findComponent(AccountsGrid).props('accounts').map((a) => a.id)).toEqual(['a']);
  });

  it('does not reload before the panel has synced', async () => {
    core.accounts.signedIn = false;
    const { games } = await mountPanel();
    games.setRunningInstances([instance('a')]);
    await settle();
    expect(core.callsOf('get_accounts_for_game')).toHaveLength(0);
  });
});

describe('deleting an account', () => {
  it('asks first, naming the account and its character; cancel sends nothing, confirm deletes it', async () => {
    core.accounts.stored = [stored('a', { nickname: 'Alpha', lastCharacterName: 'Ryn', lastCharacterLevel: 42 }), stored('b', { isShared: true })];
    const { wrapper, toasts } = await mountPanel();
    const dialog = () => document.querySelector('[data-testid="k-modal"]');
    wrapper.findComponent(AccountsGrid).vm.$emit('delete', 'a');
    await settle();
    expect(core.callsOf('remove_game_account')).toEqual([]);
    expect(dialog()?.querySelector('[data-testid="account-delete-name"]')?.textContent?.trim()).toBe('Alpha');
    expect(dialog()?.querySelector('[data-testid="account-delete-character"]')?.textContent?.trim()).toBe('Character: Ryn Lv.42');

    (dialog()!.querySelector('[data-testid="account-delete-cancel"]') as HTMLElement).click();
    await settle();
    expect(dialog()).toBeNull();
    expect(core.callsOf('remove_game_account')).toEqual([]);

    wrapper.findComponent(AccountsGrid).vm.$emit('delete', 'a');
    await settle();
    (dialog()!.querySelector('[data-testid="account-delete-confirm"]') as HTMLElement).click();
    await settle();
    expect(core.callsOf('remove_game_account')).toEqual([{ accountId: 'a', gameUid: 'river' }]);
    expect(toasts.toasts.map((t) => t.message)).toEqual(['Game account deleted.']);
    expect(dialog()).toBeNull();
    wrapper.unmount();
  });
});

describe('renaming an account', () => {
  // A player who opens the rename types the new name: it replaces the old one, whichever account
  // the field was open for before.
  it('opens the field on the current name, focused with all of it selected', async () => {
    core.accounts.stored = [stored('a', { nickname: 'Alpha' }), stored('b', { isShared: true })];
    const { wrapper } = await mountPanel();
    const field = () => wrapper.get<HTMLInputElement>('[data-testid="accounts-rename-input"]').element;
    for (const [id, name] of [
      ['a', 'Alpha'],
      ['b', 'b'],
    ] as const) {
      wrapper.findComponent(AccountsGrid).vm.$emit('rename', id);
      await settle();
      expect(document.activeElement).toBe(field());
      expect([field().value, field().selectionStart, field().selectionEnd]).toEqual([name, 0, name.length]);
    }
    wrapper.unmount();
  });
});

describe('refusals and failures', () => {
  it('refuses to delete a shared account without asking the core', async () => {
    const { wrapper, toasts } = await mountPanel();
    wrapper.findComponent(AccountsGrid).vm.$emit('delete', 'b');
    await settle();
    expect(core.callsOf('remove_game_account')).toEqual([]);
    expect(toasts.toasts.map((t) => t.message)).toEqual(['Shared accounts cannot be deleted.']);
  });

  it('a failed selection leaves the list as it was and shows nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { wrapper, toasts } = await mountPanel();
    core.fail('select_accounts', 'disk full');
    wrapper.findComponent(AccountsGrid).vm.$emit('toggle-select', 'a');
    await settle();
    expect(core.callsOf('select_accounts')).toEqual([{ accountIds: ['a'], gameUid: 'river' }]);
    expect(wrapper.findComponent(AccountsGrid).props('selectedAccountIds').size).toBe(0);
    expect(toasts.toasts).toEqual([]);
  });

  it('a creation refused for a lost session logs out instead of showing the error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { wrapper, toasts } = await mountPanel();
    core.accounts.signedIn = false;
    await wrapper.get('[data-testid="accounts-create"]').trigger('click');
    await wrapper.get('[data-testid="accounts-create-username"] input').setValue('newbie');
    await wrapper.get('[data-testid="accounts-create-submit"]').trigger('click');
    await settle();
    expect(core.callsOf('logout')).toHaveLength(1);
    expect(toasts.toasts.map((t) => [t.type, t.message])).toEqual([['warning', 'Session expired. Please sign in again.']]);
    expect(wrapper.find('[data-testid="accounts-sign-in"]').exists()).toBe(true);
  });

  // The page acts on the failure's kind: a reworded text changes nothing, and words that merely
  // look like an expired session do not sign the player out.
  it.each([
    [{ code: 'NOT_AUTHENTICATED', message: 'Please sign in.' }, true],
    [{ code: 'UNAUTHORIZED', message: 'Failed to fetch game accounts: token gone' }, true],
    [{ code: 'SERVER_ERROR', message: 'Failed to fetch game accounts: Unauthorized proxy, Not authenticated' }, false],
    ['Not authenticated. Please log in first.', false],
  ])('a sync refused with %j logs out: %s', async (rejection, logsOut) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { wrapper, toasts } = await mountPanel();
    core.fail('sync_game_accounts', rejection);
    await wrapper.get('[data-testid="accounts-refresh"]').trigger('click');
    await settle();
    expect(core.callsOf('logout')).toHaveLength(logsOut ? 1 : 0);
    expect(toasts.toasts.map((t) => t.type)).toEqual([logsOut ? 'warning' : 'error']);
  });
});
