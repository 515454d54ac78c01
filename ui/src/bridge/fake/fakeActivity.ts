// The fake core's activity log, answering its commands the way the native handlers do: events
// newest first, filters by type, game and time, counts by the types' count keys, the JSON and CSV
// exports. Tests fill `events`; the play sessions live in fakeStats.ts.
import type { ActivityEvent } from '@/utils/activityFormat';
import type { FakeHandlers } from './handlers';


const TYPES: [id: string, label: string, icon: string][] = [
  ['game_session', 'Game Session', 'play'],
  ['game_launched', 'Game Launched', 'play-circle'],
  ['game_installed', 'Game Installed', 'download'],
  ['game_updated', 'Game Updated', 'refresh-cw'],
  ['game_repaired', 'Game Repaired', 'wrench'],
  ['game_verified', 'Game Verified', 'check-circle'],
  ['game_uninstalled', 'Game Uninstalled', 'trash-2'],
  ['account_added', 'Account Added', 'user-plus'],
  ['account_removed', 'Account Removed', 'user-minus'],
  ['download_started', 'Download Started', 'download-cloud'],
  ['download_completed', 'Download Completed', 'check-square'],
  ['launcher_started', 'Launcher Started', 'power'],
];

const CSV_HEADER = 'id,eventType,timestamp,gameUid,gameName,accountId,accountName,durationSecs,version,filesCount,sizeBytes,message';

const countKey = (id: string) => id.replaceAll('_', '');

function csvField(value: unknown): string {
  if (value === undefined || value === null) return '';
  let text = String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

interface Filter {
  types?: string[];
  gameUid?: string;
  after?: number;
  before?: number;
}

export class FakeActivity {
  events: ActivityEvent[] = [];

  private newestFirst(filter: Filter = {}, limit = Infinity): ActivityEvent[] {
    const types = filter.types ?? [];
    return this.events
      .filter((e) => types.length === 0 || types.includes(e.eventType))
      .filter((e) => filter.gameUid === undefined || e.data?.gameUid === filter.gameUid)
      .filter((e) => filter.after === undefined || e.timestamp >= filter.after)
      .filter((e) => filter.before === undefined || e.timestamp <= filter.before)
      .sort((a, b) => b.timestamp - a.timestamp)
      .slice(0, limit);
  }

  private csv(): string {
    const lines = this.newestFirst().map((e) => {
      const d = e.data ?? {};
      return [e.id, countKey(e.eventType), e.timestamp, d.gameUid, d.gameName, d.accountId, d.accountName, d.durationSecs, d.newVersion, d.filesCount, d.sizeBytes, d.message]
        .map(csvField)
        .join(',');
    });
    return [CSV_HEADER, ...lines].map((line) => `${line}\n`).join('');
  }

  handlers(): FakeHandlers {
    // Absent or null: the command's own limit.
    const limitOf = (args: { limit?: number | null }, fallback: number) => (args.limit == null ? fallback : Number(args.limit));
    return {
      get_activity_event_types: () => TYPES.map(([id, label, icon]) => ({ id, label, icon })),
      get_recent_activity_events: (args) => this.newestFirst({}, limitOf(args, 50)),
      get_activity_events_filtered: (args) => {
        const f = (args.filter ?? {}) as Record<string, unknown>;
        const filter: Filter = {
          types: (f.eventTypes as string[] | undefined) ?? [],
          gameUid: f.gameUid as string | undefined,
          after: f.afterTimestamp as number | undefined,
          before: f.beforeTimestamp as number | undefined,
        };
        return this.newestFirst(filter, limitOf(args, 100));
      },
      get_activity_events_by_type: (args) => {
        const type = String(args.eventType);
        if (!TYPES.some(([id]) => id === type)) throw `Invalid event type: ${type}`;
        return this.newestFirst({ types: [type] }, limitOf(args, 50));
      },
      get_activity_events_for_game: (args) => this.newestFirst({ gameUid: String(args.gameUid) }, limitOf(args, 50)),
      get_activity_events_in_range: (args) =>
        this.newestFirst({ after: Number(args.after), before: Number(args.before) }, limitOf(args, 100)),
      get_activity_event_counts: () => {
        const counts: Record<string, number> = {};
        for (const e of this.events) counts[countKey(e.eventType)] = (counts[countKey(e.eventType)] ?? 0) + 1;
        return counts;
      },
      get_activity_events_count: () => this.events.length,
      export_activity_events_json: () => JSON.stringify(this.newestFirst(), null, 2),
      export_activity_events_csv: () => this.csv(),
      export_activity_events_to_file: () => null,
    };
  }
}
