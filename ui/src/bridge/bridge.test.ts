import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { settle, useFakeCore } from '@/test/helpers';
import { displayUrl, errorText, invoke, listen, NO_BRIDGE, once, openExternal } from './index';

let core: FakeCore;
beforeEach(() => {
  core = useFakeCore();
});

describe('bridge client', () => {
  it('sends an empty argument object to a command without arguments', async () => {
    await invoke('get_games');
    await invoke('stop_all_instances', {}).catch(() => {});
    await invoke('stop_all_instances', { gameUid: 'river' }).catch(() => {});
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['get_games', {}],
      ['stop_all_instances', {}],
      ['stop_all_instances', { gameUid: 'river' }],
    ]);
  });

  it('passes a command failure on as the rejection', async () => {
    await expect(invoke('open_folder', { path: '/nowhere' })).rejects.toBe('Path is outside allowed install roots.');
  });

  it('stops a subscription: the handler is gone after the first stop, each stop is sent', async () => {
    const seen: unknown[] = [];
    const stop = await listen<number>('download-progress', (m) => seen.push(m.payload));
    expect(core.emit('download-progress', 1)).toBe(1);
    await stop();
    await stop();
    core.emit('download-progress', 2);
    expect(seen).toEqual([1]);
    expect(core.callsOf('plugin:event|unlisten')).toHaveLength(2);
    expect(core.callsOf('plugin:event|listen')[0]).toMatchObject({ event: 'download-progress', target: { kind: 'Any' } });
  });

  it('delivers a `once` subscription a single message', async () => {
    const seen: unknown[] = [];
    await once('games-loaded', (m) => seen.push(m.payload));
    core.emit('games-loaded', ['a']);
    core.emit('games-loaded', ['b']);
    await settle();
    expect(seen).toEqual([['a']]);
    expect(core.listenerCount('games-loaded')).toBe(0);
  });

  it.each([
    ['', ''],
    [null, ''],
    ['https://cdn.example/icon.png', 'https://cdn.example/icon.png'],
    ['http://cdn.example/icon.png', 'http://cdn.example/icon.png'],
    ['asset://localhost/%2Fx.png', 'asset://localhost/%2Fx.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['blob:abc', 'blob:abc'],
    ['/home/player/.local/share/Kestro/logo.png', 'asset://localhost/%2Fhome%2Fplayer%2F.local%2Fshare%2FKestro%2Flogo.png'],
    ['file:///home/player/My%20Games/logo.png', 'asset://localhost/%2Fhome%2Fplayer%2FMy%20Games%2Flogo.png'],
    ['file:///data/100%25%20%23one.png', 'asset://localhost/%2Fdata%2F100%25%20%23one.png'],
  ])('turns the picture field %j into a URL the page can load', (value, url) => {
    expect(displayUrl(value)).toBe(url);
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 1 }, '{"code":1}'],
    [42, '42'],
  ])('turns the rejection %j into text', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it('opens outside links only through the shell, and only logs a refusal', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await openExternal('https://kestro.example/news/1');
    core.fail('plugin:shell|open', 'Not allowed to open the given path');
    await openExternal('javascript:alert(1)');
    expect(core.callsOf('plugin:shell|open')).toEqual([
      { path: 'https://kestro.example/news/1' },
      { path: 'javascript:alert(1)' },
    ]);
    expect(error).toHaveBeenCalledWith('Failed to open link:', 'Not allowed to open the given path');
    expect(open).not.toHaveBeenCalled();
  });

  it('rejects every call when the page has no bridge', async () => {
    Object.defineProperty(window, '__KESTRO_BRIDGE__', { value: undefined, configurable: true });
    await expect(invoke('get_settings')).rejects.toThrow(NO_BRIDGE);
  });
});
