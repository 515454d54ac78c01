import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, settle, useFakeCore } from '@/test/helpers';
import type { Game, RunningInstance } from '@/types/game';
import { cleanAccountIds, useRunningInstances } from './useRunningInstances';

// The English page's texts.
beforeEach(() => setLanguage('en'));

const GAME: Game = { uid: 'game-a', name: 'Game A', status: 'installed' };

function instance(id: string, connectionStatus: string): RunningInstance {
  return { instanceId: id, gameUid: GAME.uid, accountId: `acc-${id}`, pid: 4000 + Number(id), thriftPort: 0, startedAt: 1, connectionStatus };
}

let core: FakeCore;

beforeEach(() => {
  core = useFakeCore();
  core.games = [{ ...GAME }];
  freshPinia();
  useGamesStore().setGames([{ ...GAME }]);
});

afterEach(() => vi.useRealTimers());

const toastTexts = () => useToastsStore().toasts.map((t) => `${t.type}: ${t.message}`);

describe('batch launch', () => {
  it('launches each distinct trimmed account once, and sends nothing without one', async () => {
    expect(cleanAccountIds([' a ', '', 'b', 'a', '   ', 7, 'b '])).toEqual(['a', 'b']);
    const { batchLaunchGame } = useRunningInstances();
    expect(await batchLaunchGame(GAME.uid, [' ', ''])).toBeNull();
    expect(core.callsOf('batch_launch_game')).toEqual([]);
    expect(toastTexts()).toEqual(['info: Select at least one account to launch.']);

    await batchLaunchGame(GAME.uid, [' a ', 'b', 'a']);
    expect(core.callsOf('batch_launch_game')).toEqual([{ gameUid: GAME.uid, accountIds: ['a', 'b'] }]);
  });

  it.each([
    { failed: 1, succeeded: 1, onGameLaunch: true, toast: 'error: Batch launch completed with 1 failure.' },
    { failed: 2, succeeded: 0, onGameLaunch: true, toast: 'error: Batch launch completed with 2 failures.' },
    { failed: 0, succeeded: 2, onGameLaunch: true, toast: 'success: Batch launch completed (2 accounts).' },
    { failed: 0, succeeded: 2, onGameLaunch: false, toast: undefined },
  ])('reports $succeeded started and $failed failed (onGameLaunch $onGameLaunch)', async (c) => {
    const settings = useSettingsStore();
    settings.settings.notificationPreferences = { ...settings.settings.notificationPreferences, onGameLaunch: c.onGameLaunch };
    core.answer('batch_launch_game', { gameUid: GAME.uid, total: 2, succeeded: c.succeeded, failed: c.failed, results: [] });
    const { batchLaunchGame, isBatchActive } = useRunningInstances();
    const result = await batchLaunchGame(GAME.uid, ['a', 'b']);
    expect(result?.failed).toBe(c.failed);
    expect(toastTexts()).toEqual(c.toast ? [c.toast] : []);
    expect(useGamesStore().getBatchLaunchProgress(GAME.uid)).toBeUndefined();
    expect(isBatchActive.value).toBe(false);
    expect(core.callsOf('get_running_instances')).toHaveLength(1);
  });

  it('closes the window on launch only when someone started', async () => {
    useSettingsStore().settings.closeOnLaunch = true;
    const { batchLaunchGame } = useRunningInstances();
    core.answer('batch_launch_game', { gameUid: GAME.uid, total: 1, succeeded: 0, failed: 1, results: [] });
    await batchLaunchGame(GAME.uid, ['a']);
    expect(core.callsOf('plugin:window|close')).toHaveLength(0);
    core.answer('batch_launch_game', { gameUid: GAME.uid, total: 1, succeeded: 1, failed: 0, results: [] });
    await batchLaunchGame(GAME.uid, ['a']);
    await settle();
    expect(core.callsOf('plugin:window|close')).toHaveLength(1);
  });

  // The core refuses a batch with a code beside its English text: the page words each refusal in
  // its own language (the English page keeps the core's words where it has none of its own); a
  // refusal without a code keeps the core's words in every language.
  it.each([
    [
      'no launchable account',
      { code: 'NO_LAUNCHABLE_ACCOUNT', message: 'No available accounts for this game' },
      'Batch launch failed: No available accounts for this game',
      'Échec du lancement groupé : Aucun des comptes choisis ne peut être lancé : ils sont déjà en jeu, ou ne sont plus ceux de ce jeu.',
    ],
    [
      'no account given',
      { code: 'NO_ACCOUNTS_PROVIDED', message: 'No accounts provided for batch launch' },
      'Batch launch failed: No accounts provided for batch launch',
      "Échec du lancement groupé : Aucun compte n'a été choisi pour le lancement.",
    ],
    [
      'an unknown game',
      { code: 'GAME_NOT_FOUND', message: 'Game not found: game-a' },
      'Batch launch failed: Game not found: game-a',
      "Échec du lancement groupé : Ce jeu n'est pas dans la liste des jeux.",
    ],
    [
      'a game not installed',
      { code: 'GAME_NOT_INSTALLED', message: 'Preflight failed: GameNotInstalled' },
      'Batch launch failed: Game is not installed',
      "Échec du lancement groupé : Le jeu n'est pas installé",
    ],
    [
      'a paused download',
      { code: 'GAME_BUSY', message: 'Preflight failed: GameBusy(Paused)', params: { variant: 'paused' } },
      'Batch launch failed: Game download is paused',
      'Échec du lancement groupé : Le téléchargement du jeu est en pause',
    ],
    ['no code', 'Something odd', 'Batch launch failed: Something odd', 'Échec du lancement groupé : Something odd'],
  ])('words a refusal (%s) in the page language and clears the progress record', async (_, refusal, english, french) => {
    for (const [language, text] of [['en', english], ['fr', french]] as const) {
      setLanguage(language);
      useToastsStore().clearToasts();
      core.fail('batch_launch_game', refusal);
      const { batchLaunchGame, isBatchActive } = useRunningInstances();
      expect(await batchLaunchGame(GAME.uid, ['a'])).toBeNull();
      expect(toastTexts()).toEqual([`error: ${text}`]);
      expect(useGamesStore().getBatchLaunchProgress(GAME.uid)).toBeUndefined();
      expect(isBatchActive.value).toBe(false);
    }
  });

  it('polls every 2 s during a batch and at the normal period again after it', async () => {
    vi.useFakeTimers();
    core.hold('batch_launch_game');
    const { batchLaunchGame, startPolling, stopPolling } = useRunningInstances({ pollIntervalMs: 5000 });
    startPolling();
    const launch = batchLaunchGame(GAME.uid, ['a']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(core.callsOf('get_running_instances')).toHaveLength(2);
    core.answer('batch_launch_game', { gameUid: GAME.uid, total: 1, succeeded: 1, failed: 0, results: [] });
    core.release('batch_launch_game');
    await launch;
    core.clearCalls();
    await vi.advanceTimersByTimeAsync(4999);
    expect(core.callsOf('get_running_instances')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.callsOf('get_running_instances')).toHaveLength(1);
    stopPolling();
  });
});

describe('refresh and events', () => {
  it('announces an instance that became connected, not one first seen connected', async () => {
    const { refreshRunningInstances } = useRunningInstances();
    core.instances = [instance('1', 'connecting'), instance('2', 'connected')];
    await refreshRunningInstances();
    expect(toastTexts()).toEqual([]);
    core.instances = [instance('1', 'connected'), instance('2', 'connected')];
    await refreshRunningInstances();
    await refreshRunningInstances();
    expect(toastTexts()).toEqual(['success: Instance connected (game-a).']);
    expect(useGamesStore().runningInstances.map((i) => i.instanceId)).toEqual(['1', '2']);
  });

  it('tells of one connection and one time-out once, however many copies hear of them', async () => {
    const copies = [useRunningInstances(), useRunningInstances()];
    for (const copy of copies) await copy.setupListeners();
    core.instances = [instance('7', 'connecting')];
    for (const copy of copies) await copy.refreshRunningInstances();
    core.instances = [instance('7', 'connected')];
    for (const copy of copies) await copy.refreshRunningInstances();
    expect(core.emit('instance-timeout', { instanceId: '8', gameUid: GAME.uid, accountId: 'acc-8' })).toBe(2);
    expect(toastTexts().map((t) => t.split(':')[0])).toEqual(['success', 'warning']);
    for (const copy of copies) copy.cleanup();
  });

  it('keeps a newer listing of another copy over an older answer that arrives late', async () => {
    const [slow, fast] = [useRunningInstances(), useRunningInstances()];
    let answerSlow: (list: RunningInstance[]) => void = () => {};
    core.answer('get_running_instances', () => new Promise((resolve) => (answerSlow = resolve)));
    const late = slow.refreshRunningInstances();
    await settle();
    core.answer('get_running_instances', [instance('5', 'connected')]);
    await fast.refreshRunningInstances();
    answerSlow([instance('5', 'connecting')]);
    await late;
    expect(useGamesStore().runningInstances.map((i) => i.connectionStatus)).toEqual(['connected']);
  });

  it('runs one more refresh, not three, when asked three times during one', async () => {
    const { refreshRunningInstances } = useRunningInstances();
    core.hold('get_running_instances');
    const first = refreshRunningInstances();
    for (let i = 0; i < 3; i++) void refreshRunningInstances();
    core.release('get_running_instances');
    await first;
    await settle();
    expect(core.callsOf('get_running_instances')).toHaveLength(2);
  });

  it('keeps the list when the listing fails', async () => {
    useGamesStore().setRunningInstances([instance('1', 'connected')]);
    core.fail('get_running_instances', 'boom');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const list = await useRunningInstances().refreshRunningInstances();
    expect(list.map((i) => i.instanceId)).toEqual(['1']);
    expect(error).toHaveBeenCalledWith('Failed to fetch running instances:', 'boom');
  });

  it('applies batch progress, warns for 8 s on a timeout and refreshes on exit', async () => {
    const copy = useRunningInstances();
    await copy.setupListeners();
    const games = useGamesStore();
    const started = instance('9', 'connecting');
    core.emit('batch-launch-progress', { gameUid: GAME.uid, total: 2, completed: 1, succeeded: 1, failed: 0, result: { accountId: 'a', success: true, instance: started } });
    core.emit('batch-launch-progress', { gameUid: GAME.uid, total: 2, completed: 2, succeeded: 1, failed: 1, result: { accountId: 'b', success: false, error: 'x' } });
    expect(games.getBatchLaunchProgress(GAME.uid)).toMatchObject({ completed: 2, failed: 1, results: [{ accountId: 'a' }, { accountId: 'b' }] });
    expect(games.runningInstances).toEqual([started]);

    core.emit('instance-timeout', { gameUid: GAME.uid, accountId: 'acc-1' });
    const warning = useToastsStore().toasts.at(-1)!;
    expect(warning).toMatchObject({ type: 'warning', duration: 8000 });
    expect(warning.message).toContain('game-a');
    expect(warning.message).toContain('acc-1');
    core.emit('instance-exited', { instanceId: '9' });
    await settle();
    expect(core.callsOf('get_running_instances').length).toBeGreaterThanOrEqual(1);

    copy.cleanup();
    await settle();
    expect(core.listenerCount('instance-timeout')).toBe(0);
  });
});

describe('stop', () => {
  it('ignores a second press while the stop runs, and shows a failure', async () => {
    core.instances = [instance('1', 'connected')];
    const { stopInstance, stopAllInstances, isStopping } = useRunningInstances();
    core.hold('stop_instance');
    const first = stopInstance('1');
    expect(isStopping('1')).toBe(true);
    await stopInstance('1');
    core.release('stop_instance');
    await first;
    expect(core.callsOf('stop_instance')).toEqual([{ instanceId: '1' }]);
    expect(isStopping('1')).toBe(false);
    expect(useGamesStore().runningInstances).toEqual([]);

    await stopAllInstances();
    await stopAllInstances(GAME.uid);
    expect(core.callsOf('stop_all_instances')).toEqual([{}, { gameUid: GAME.uid }]);

    core.fail('stop_all_instances', 'Failed to stop 1 instance(s): denied');
    await stopAllInstances(GAME.uid);
    expect(toastTexts().at(-1)).toBe('error: Failed to stop instances: Failed to stop 1 instance(s): denied');
  });
});
