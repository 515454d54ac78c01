// The activity log's commands, with state of its own for each caller. A failed query keeps what
// was loaded before, stores the error text and answers an empty value.
import { computed, ref } from 'vue';
import { errorText, invoke, type ResultOf } from '@/bridge';
import { t } from '@/i18n';
import { DATE_GROUP_LABEL_KEYS, groupEventsByDate, type ActivityEvent } from '@/utils/activityFormat';

export interface ActivityFilter {
  eventTypes?: string[];
  gameUid?: string;
  afterTimestamp?: number;
  beforeTimestamp?: number;
}

export type ActivityTypeRecord = ResultOf<'get_activity_event_types'>[number];

const RECENT_LIMIT = 50;
const FILTERED_LIMIT = 100;

// Only the filter keys that are set go to the core.
function filterArgs(filter: ActivityFilter): ActivityFilter {
  const out: ActivityFilter = {};
  if (filter.eventTypes !== undefined) out.eventTypes = [...filter.eventTypes];
  if (filter.gameUid !== undefined) out.gameUid = filter.gameUid;
  if (filter.afterTimestamp !== undefined) out.afterTimestamp = filter.afterTimestamp;
  if (filter.beforeTimestamp !== undefined) out.beforeTimestamp = filter.beforeTimestamp;
  return out;
}

export function useActivityEvents() {
  const isLoading = ref(false);
  const error = ref<string | null>(null);
  const events = ref<ActivityEvent[]>([]);
  const eventTypes = ref<ActivityTypeRecord[]>([]);
  const eventCounts = ref<Record<string, number>>({});
  const totalCount = ref(0);
  const activeFilter = ref<ActivityFilter>({});

  // A query that shows as loading and starts with no error.
  async function query<T>(run: () => Promise<T>, fallback: T): Promise<T> {
    isLoading.value = true;
    error.value = null;
    try {
      return await run();
    } catch (e) {
      error.value = errorText(e);
      return fallback;
    } finally {
      isLoading.value = false;
    }
  }

  // A lookup beside the list: no loading flag, and an earlier error stays.
  async function lookup<T>(run: () => Promise<T>, fallback: T): Promise<T> {
    try {
      return await run();
    } catch (e) {
      error.value = errorText(e);
      return fallback;
    }
  }

  function listQuery(load: () => Promise<unknown>, after?: () => void): Promise<ActivityEvent[]> {
    return query(async () => {
      const list = ((await load()) as ActivityEvent[] | null | undefined) ?? [];
      events.value = list;
      after?.();
      return list;
    }, []);
  }

  const getRecentEvents = (limit = RECENT_LIMIT) => listQuery(() => invoke('get_recent_activity_events', { limit }));

  const getEventsFiltered = (filter: ActivityFilter, limit = FILTERED_LIMIT) => {
    const sent = filterArgs(filter);
    return listQuery(
      () => invoke('get_activity_events_filtered', { filter: sent, limit }),
      () => (activeFilter.value = { ...filter }),
    );
  };

  const getEventsByType = (eventType: string, limit = RECENT_LIMIT) =>
    listQuery(() => invoke('get_activity_events_by_type', { eventType, limit }));

  const getEventsForGame = (gameUid: string, limit = RECENT_LIMIT) =>
    listQuery(() => invoke('get_activity_events_for_game', { gameUid, limit }));

  const getEventsInRange = (after: number, before: number, limit = FILTERED_LIMIT) =>
    listQuery(() => invoke('get_activity_events_in_range', { after, before, limit }));

  const getEventCounts = () =>
    lookup(async () => {
      const counts = (await invoke('get_activity_event_counts')) ?? {};
      eventCounts.value = counts;
      return counts;
    }, {});

  const getTotalCount = () =>
    lookup(async () => {
      const count = Number(await invoke('get_activity_events_count')) || 0;
      totalCount.value = count;
      return count;
    }, 0);

  const getEventTypes = () =>
    lookup(async () => {
      const types = (await invoke('get_activity_event_types')) ?? [];
      eventTypes.value = types;
      return types;
    }, []);

  const exportEventsJson = () => query(async () => (await invoke('export_activity_events_json')) ?? '', '');
  const exportEventsCsv = () => query(async () => (await invoke('export_activity_events_csv')) ?? '', '');

  const exportEventsToFile = (filePath: string, format = 'json') =>
    query(async () => {
      await invoke('export_activity_events_to_file', { filePath, format });
      return true;
    }, false);

  function clearEvents(): void {
    events.value = [];
    eventCounts.value = {};
    totalCount.value = 0;
    activeFilter.value = {};
    error.value = null;
  }

  function applyFilter(filter: ActivityFilter): Promise<ActivityEvent[]> {
    activeFilter.value = { ...filter };
    return getEventsFiltered(filter);
  }

  function clearFilter(): Promise<ActivityEvent[]> {
    activeFilter.value = {};
    return getRecentEvents();
  }

  const countOf = (key: string) => computed(() => eventCounts.value[key] ?? 0);

  return {
    isLoading,
    error,
    events,
    eventTypes,
    eventCounts,
    totalCount,
    activeFilter,
    hasEvents: computed(() => events.value.length > 0),
    hasFilter: computed(() => {
      const f = activeFilter.value;
      return (f.eventTypes?.length ?? 0) > 0 || f.gameUid !== undefined || f.afterTimestamp !== undefined || f.beforeTimestamp !== undefined;
    }),
    eventsGroupedByDate: computed(() =>
      groupEventsByDate(events.value).map(({ group, events: list }) => ({ label: t(DATE_GROUP_LABEL_KEYS[group]!), events: list })),
    ),
    gameSessionCount: countOf('gamesession'),
    gameInstalledCount: countOf('gameinstalled'),
    gameUpdatedCount: countOf('gameupdated'),
    accountAddedCount: countOf('accountadded'),
    getRecentEvents,
    getEventsFiltered,
    getEventsByType,
    getEventsForGame,
    getEventsInRange,
    getEventCounts,
    getTotalCount,
    getEventTypes,
    exportEventsJson,
    exportEventsCsv,
    exportEventsToFile,
    clearEvents,
    applyFilter,
    clearFilter,
  };
}
