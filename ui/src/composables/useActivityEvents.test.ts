import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useFakeCore } from '@/test/helpers';
import { useActivityEvents } from './useActivityEvents';

let core: FakeCore;

const event = (id: string, eventType: string, timestamp: number, gameUid?: string) => ({
  id,
  eventType,
  timestamp,
  data: gameUid ? { gameUid } : {},
});

beforeEach(() => {
  core = useFakeCore();
  core.activity.events = [event('a', 'game_launched', 10, 'g1'), event('b', 'game_session', 30, 'g2'), event('c', 'game_session', 20)];
});

describe('useActivityEvents', () => {
  it('sends only the filter keys that are set, and keeps the filter once answered', async () => {
    const activity = useActivityEvents();
    const list = await activity.getEventsFiltered({ eventTypes: ['game_session'], gameUid: undefined, afterTimestamp: 15 }, 5);
    expect(core.callsOf('get_activity_events_filtered')).toEqual([{ filter: { eventTypes: ['game_session'], afterTimestamp: 15 }, limit: 5 }]);
    expect(list.map((e) => e.id)).toEqual(['b', 'c']);
    expect(activity.activeFilter.value).toEqual({ eventTypes: ['game_session'], gameUid: undefined, afterTimestamp: 15 });
    expect(activity.hasFilter.value).toBe(true);

    await activity.clearFilter();
    expect(activity.hasFilter.value).toBe(false);
    expect(core.callsOf('get_recent_activity_events')).toEqual([{ limit: 50 }]);
    expect(activity.events.value.map((e) => e.id)).toEqual(['b', 'c', 'a']);
  });

  it('keeps what was loaded on a failure, stores the error and answers the fallback', async () => {
    const activity = useActivityEvents();
    await activity.getRecentEvents();
    core.fail('get_activity_events_for_game', 'store unavailable');
    expect(await activity.getEventsForGame('g1')).toEqual([]);
    expect(activity.error.value).toBe('store unavailable');
    expect(activity.events.value).toHaveLength(3);
    expect(activity.isLoading.value).toBe(false);

    // The counts leave the error as it stands; the next query clears it.
    expect(await activity.getTotalCount()).toBe(3);
    expect(activity.error.value).toBe('store unavailable');
    core.fail('export_activity_events_json', 'disk full');
    expect(await activity.exportEventsJson()).toBe('');
    expect(activity.error.value).toBe('disk full');
    expect(await activity.exportEventsCsv()).toMatch(/^id,eventType,timestamp,/);
    expect(activity.error.value).toBeNull();
  });

  it('reads the counts under the core keys, 0 for types that never occurred', async () => {
    const activity = useActivityEvents();
    expect(await activity.getEventCounts()).toEqual({ gamelaunched: 1, gamesession: 2 });
    expect(activity.gameSessionCount.value).toBe(2);
    expect(activity.gameInstalledCount.value).toBe(0);
    activity.clearEvents();
    expect(activity.gameSessionCount.value).toBe(0);
  });
});
