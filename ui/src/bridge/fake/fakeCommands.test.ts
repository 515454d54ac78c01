import { describe, expect, it, vi } from 'vitest';
import { misfit, nativeCommands as commands, sample, type NativeCommand, type Shape } from './answerShapes';
import { coreRecord } from '@/test/helpers';
import { FakeCore } from './fakeCore';

const argsOf = (command: NativeCommand) =>
  Object.fromEntries(command.args.filter((a) => !a.optional).map((a) => [a.name, sample(a.type)]));

// A launcher with nothing in it: no games, no log file, dialogs cancelled.
function emptyCore(): FakeCore {
  const core = new FakeCore();
  core.logPath = null;
  core.pickedFolder = null;
  core.savePath = null;
  return core;
}

// A launcher holding one of each thing, each named "x" as the sample arguments name what they ask
// for: the commands find it, so that their answers of found things are held to the core's too.
function fullCore(): FakeCore {
  const core = new FakeCore();
  const installPath = `${core.settings.installPath}/x`;
  core.games = [coreRecord('Game', { uid: 'x', status: 'installed', installedVersion: '1.0', latestVersion: '1.1', settings: coreRecord('GameSettings', { installPath }) })];
  core.installSizes.x = 3 * 1024 ** 2;
  core.releaseInfo.x = coreRecord('ReleaseInfo', {});
  core.pendingDownloads = [coreRecord('PersistedDownload', { gameUid: 'x', installPath })];
  core.accounts.signedIn = true;
  core.accounts.backend.x = [{ gameAccountId: 'b1', username: 'xena' }];
  core.accounts.stored = [coreRecord('Account', { id: 'x', username: 'xena', gameUid: 'x', gameAccountId: 'b1' })];
  core.accounts.groups = [coreRecord('AccountGroup', { id: 'x', gameUid: 'x' })];
  return core;
}

describe('the fake core', () => {
  // Where the core answers every call (its handler has no refusal of its own), so does the fake: a
  // page tested against a fake that refuses would handle a failure the launcher never sends. What
  // the fake answers has the shape the core's answer has, member by member.
  it.each(Object.entries(commands))('answers %s as the core does', async (name, command) => {
    for (const core of [new FakeCore(), emptyCore(), fullCore()]) {
      if (!core.implements(name)) return;
      const answer = core.invoke(name, argsOf(command));
      if (command.rejects) {
        const settled = await answer.then(
          (value) => ({ value }),
          () => null,
        );
        if (settled) expect(misfit(settled.value, command.result, name)).toBeNull();
      } else {
        expect(misfit(await answer, command.result, name)).toBeNull();
      }
    }
  });

  it.each([
    ['a string for a number', 'x', 'number' as Shape],
    ['a fraction for an unsigned', 1.5, 'unsigned' as Shape],
    ['a negative unsigned', -1, 'unsigned' as Shape],
    ['null where none may be', null, { ref: 'InstallLocation' } as Shape],
    ['a name outside the enumeration', 'triple', { ref: 'AccountsPanelMode' } as Shape],
    ['a member the record lacks', { id: 'a', gameUid: 'g', name: 'n', order: 0, createdAt: 0, extra: 1 }, { ref: 'AccountGroup' } as Shape],
    ['a member missing', { id: 'a', gameUid: 'g', name: 'n', order: 0 }, { ref: 'AccountGroup' } as Shape],
    ['an item of the wrong kind', ['a', 2], { array: 'string' } as Shape],
  ])('holds an answer to its shape: %s is a misfit', (_, value, shape) => {
    expect(misfit(value, shape, 'answer')).not.toBeNull();
  });

  it('holds an answer to its shape: optional members may be absent (or undefined, as sent), nullable ones null', () => {
    expect(misfit({ id: 'a', gameUid: 'g', name: 'n', order: 0, createdAt: 0 }, { ref: 'AccountGroup' }, 'answer')).toBeNull();
    expect(misfit({ id: 'a', gameUid: 'g', name: 'n', color: undefined, order: 0, createdAt: 0 }, { ref: 'AccountGroup' }, 'answer')).toBeNull();
    expect(misfit(null, { nullable: { ref: 'AccountGroup' } }, 'answer')).toBeNull();
  });

  // Every command the page's code names is one the fake answers of its own: a view tested on the
  // fake never meets "Command ... not found", which the launcher does not answer. Each call names
  // its command in a string, so the strings that are commands of the core are the calls.
  it('answers every command the page calls', () => {
    const sources = import.meta.glob(
      ['/src/**/*.{ts,vue}', '!/src/**/*.test.ts', '!/src/test/**', '!/src/bridge/fake/**', '!/src/bridge/native-commands.ts'],
      { query: '?raw', import: 'default', eager: true },
    ) as Record<string, string>;
    const called = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const [, name] of text.matchAll(/['"`]([^'"`\s]+)['"`]/g)) if (name! in commands) called.add(name!);
    }
    expect(called).toContain('get_games');
    expect(called).toContain('plugin:window|minimize');
    const core = new FakeCore();
    expect([...called].filter((name) => !core.implements(name)).sort()).toEqual([]);
  });
});

describe('the fake core, where the page acts on what the core keeps', () => {
  it('keeps account groups as the core does: in order per game, refused for an unknown game or group, emptied when deleted', async () => {
    const core = fullCore();
    const raid = (await core.invoke('create_account_group', { gameUid: 'x', name: 'Raid' })) as { id: string };
    expect(raid).toMatchObject({ gameUid: 'x', name: 'Raid', order: core.accounts.groups[0]!.order + 1 });
    await expect(core.invoke('create_account_group', { gameUid: 'gone', name: 'Raid' })).rejects.toBe('Game not found: gone');
    await core.invoke('set_account_group', { accountId: 'x', groupId: raid.id });
    expect(core.accounts.stored[0]).toMatchObject({ manualGroupId: raid.id, groupOrder: 1 });
    await core.invoke('reorder_account_groups', { gameUid: 'x', groupIds: [raid.id, 'x'] });
    expect(core.accounts.groups.map((g) => [g.id, g.order])).toEqual([['x', 1], [raid.id, 0]]);
    await expect(core.invoke('reorder_account_groups', { gameUid: 'other', groupIds: ['x'] })).rejects.toBe('Group x does not belong to game other');
    await core.invoke('delete_account_group', { groupId: raid.id });
    expect([core.accounts.stored[0]!.manualGroupId, core.accounts.stored[0]!.groupOrder]).toEqual([undefined, 0]);
    await expect(core.invoke('rename_account_group', { groupId: raid.id, name: 'Raid' })).rejects.toBe(`Group not found: ${raid.id}`);
  });

  it('tells a verification under way, from its call to its answer', async () => {
    const core = fullCore();
    core.hold('verify_game');
    const verified = core.invoke('verify_game', { gameUid: 'x', installPath: '/games/x', mode: 'deep' });
    expect([await core.invoke('is_verifying', { gameUid: 'x' }), await core.invoke('cancel_verify', { gameUid: 'x' })]).toEqual([true, true]);
    core.release('verify_game');
    expect(await verified).toMatchObject({ gameUid: 'x', mode: 'deep' });
    expect([await core.invoke('is_verifying', { gameUid: 'x' }), await core.invoke('cancel_verify', { gameUid: 'x' })]).toEqual([false, false]);
  });
});

// What a test scripts (`answer`) is held to the core's answer as the fake's own answers are, so
// that a test never passes on an answer the launcher does not give.
describe('an answer a test scripts', () => {
  const freed = { success: true, bytesFreed: 1, sizeFreedDisplay: '1 bytes', filesRemoved: 1, dirsRemoved: 0, warnings: [], itemsKept: 0, keptExamples: [] };
  const { bytesFreed: _, ...withoutBytes } = freed;
  const args = { gameUid: 'x', installPath: '/games/x' };

  it.each([
    ['a renamed member', { ...withoutBytes, freedBytes: 1 }, /uninstall_game_clean\.freedBytes: not a member of UninstallResult/],
    ['a member missing', withoutBytes, /uninstall_game_clean\.bytesFreed: missing from UninstallResult/],
    ['a value of another kind', { ...freed, success: 'yes' }, /uninstall_game_clean\.success: "yes" is no boolean/],
  ])('is refused where it is scripted when it departs from the core\'s: %s', (_, value, why) => {
    expect(() => new FakeCore().answer('uninstall_game_clean', value)).toThrow(why);
  });

  it('is refused for a command the core does not have', () => {
    expect(() => new FakeCore().answer('uninstall_everything', null)).toThrow(/uninstall_everything: the core has no such command/);
  });

  it("fails its call when a scripted function's result departs from the core's, and is kept for the run to fail on", async () => {
    const core = new FakeCore();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.answer('uninstall_game_clean', () => withoutBytes);
    await expect(core.invoke('uninstall_game_clean', args)).rejects.toThrow(/bytesFreed: missing from UninstallResult/);
    core.answer('uninstall_game_clean', async () => ({ ...freed, sizeFreed: '1 bytes' }));
    await expect(core.invoke('uninstall_game_clean', args)).rejects.toThrow(/sizeFreed: not a member of UninstallResult/);
    // Taken here, so that the run's own check after each test stays quiet.
    expect(FakeCore.misfits.splice(0)).toEqual([
      'uninstall_game_clean.bytesFreed: missing from UninstallResult',
      'uninstall_game_clean.sizeFreed: not a member of UninstallResult',
    ]);
  });

  it('is answered as given when it fits, a value or a function, and a refusal is scripted apart', async () => {
    const core = new FakeCore();
    core.answer('uninstall_game_clean', freed);
    expect(await core.invoke('uninstall_game_clean', args)).toEqual(freed);
    core.answer('uninstall_game_clean', async (given: typeof args) => ({ ...freed, warnings: [given.installPath] }));
    expect(await core.invoke('uninstall_game_clean', args)).toEqual({ ...freed, warnings: ['/games/x'] });
    core.fail('uninstall_game_clean', 'Access denied');
    await expect(core.invoke('uninstall_game_clean', args)).rejects.toBe('Access denied');
    expect(FakeCore.misfits).toEqual([]);
  });
});
