// How the activity log reads on the page: the fixed table of event types (label, icon, colour),
// the one-line description of an event, its age, and the date group it falls in. Event names,
// descriptions, ages and group labels are English in every language; only the session ages of
// "continue playing" use message keys.
import type { Component } from 'vue';
import {
  Activity,
  CircleCheck,
  CirclePlay,
  CloudDownload,
  Download,
  Play,
  Power,
  RefreshCw,
  SquareCheck,
  Trash2,
  UserMinus,
  UserPlus,
  Wrench,
} from 'lucide-vue-next';
import type { ActivityEventData } from '@/bridge/native-commands';
import { t } from '@/i18n';
import { formatSize } from './units';

export type { ActivityEventData };

export interface ActivityEvent {
  id: string;
  eventType: string;
  timestamp: number;
  data: ActivityEventData;
}

export interface EventTypeInfo {
  id: string;
  label: string;
  icon: Component;
  color: string;
}

export const EVENT_TYPES: readonly EventTypeInfo[] = [
  { id: 'game_session', label: 'Game Session', icon: Play, color: 'text-blue-400' },
  { id: 'game_launched', label: 'Game Launched', icon: CirclePlay, color: 'text-blue-400' },
  { id: 'game_installed', label: 'Game Installed', icon: Download, color: 'text-green-400' },
  { id: 'game_updated', label: 'Game Updated', icon: RefreshCw, color: 'text-gold-400' },
  { id: 'game_repaired', label: 'Game Repaired', icon: Wrench, color: 'text-orange-400' },
  { id: 'game_verified', label: 'Game Verified', icon: CircleCheck, color: 'text-orange-400' },
  { id: 'game_uninstalled', label: 'Game Uninstalled', icon: Trash2, color: 'text-red-400' },
  { id: 'account_added', label: 'Account Added', icon: UserPlus, color: 'text-purple-400' },
  { id: 'account_removed', label: 'Account Removed', icon: UserMinus, color: 'text-red-400' },
  { id: 'download_started', label: 'Download Started', icon: CloudDownload, color: 'text-cyan-400' },
  { id: 'download_completed', label: 'Download Completed', icon: SquareCheck, color: 'text-green-400' },
  { id: 'launcher_started', label: 'Launcher Started', icon: Power, color: 'text-gray-400' },
];

// A type the page does not know is shown by its id, with the pulse line in grey.
export function eventTypeInfo(id: string): EventTypeInfo {
  return EVENT_TYPES.find((type) => type.id === id) ?? { id, label: id, icon: Activity, color: 'text-gray-400' };
}

// "0m", "45m", "2h", "1h 30m": hours and minutes only, never days.
export function shortDuration(seconds: number | null | undefined): string {
  const total = Number(seconds ?? 0);
  if (!(total > 0)) return '0m';
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours > 0 && minutes > 0) return `${hours}h ${minutes}m`;
  if (hours > 0) return `${hours}h`;
  return `${minutes}m`;
}

// Set and not 0 or empty.
const present = <T>(value: T | null | undefined): value is T => value !== undefined && value !== null && value !== 0 && value !== '';

function filesText(verb: string, count: number): string {
  return `${verb} ${count} file${count === 1 ? '' : 's'}`;
}

export function describeEvent(event: ActivityEvent): string {
  const d = event.data ?? {};
  switch (event.eventType) {
    case 'game_session':
      if (present(d.accountName) && present(d.durationSecs)) return `Played as ${d.accountName} for ${shortDuration(d.durationSecs)}`;
      if (present(d.durationSecs)) return `Played for ${shortDuration(d.durationSecs)}`;
      return 'Game session ended';
    case 'game_launched':
      return present(d.accountName) ? `Launched as ${d.accountName}` : 'Game launched';
    case 'game_installed':
      if (present(d.newVersion) && present(d.sizeBytes)) return `Installed version ${d.newVersion} (${formatSize(d.sizeBytes, 'activity')})`;
      if (present(d.newVersion)) return `Installed version ${d.newVersion}`;
      return 'Game installed';
    case 'game_updated':
      return present(d.oldVersion) && present(d.newVersion) ? `Updated from ${d.oldVersion} to ${d.newVersion}` : 'Game updated';
    case 'game_repaired':
      return present(d.filesCount) ? filesText('Repaired', d.filesCount) : 'Game repaired';
    case 'game_verified':
      return present(d.filesCount) ? filesText('Verified', d.filesCount) : 'Game verified';
    case 'game_uninstalled':
      return present(d.sizeBytes) ? `Uninstalled, freed ${formatSize(d.sizeBytes, 'activity')}` : 'Game uninstalled';
    case 'account_added':
      return present(d.accountName) ? `Added account ${d.accountName}` : 'Account added';
    case 'account_removed':
      return present(d.accountName) ? `Removed account ${d.accountName}` : 'Account removed';
    case 'download_started':
      return present(d.sizeBytes) ? `Started downloading (${formatSize(d.sizeBytes, 'activity')})` : 'Download started';
    case 'download_completed':
      return present(d.sizeBytes) ? `Download completed (${formatSize(d.sizeBytes, 'activity')})` : 'Download completed';
    case 'launcher_started':
      return 'Launcher started';
    default:
      return present(d.message) ? d.message : 'Activity recorded';
  }
}

const nowSecs = (now: number) => Math.floor(now / 1000);

// The age of an event stamped `timestamp` (Unix seconds) at `now` (milliseconds).
export function eventAge(timestamp: number, now = Date.now()): string {
  const elapsed = nowSecs(now) - timestamp;
  if (elapsed < 60) return 'Just now';
  if (elapsed < 3600) return `${Math.floor(elapsed / 60)}m ago`;
  if (elapsed < 86_400) return `${Math.floor(elapsed / 3600)}h ago`;
  if (elapsed < 604_800) return `${Math.floor(elapsed / 86_400)}d ago`;
  if (elapsed < 2_592_000) return `${Math.floor(elapsed / 604_800)}w ago`;
  return `${Math.floor(elapsed / 2_592_000)}mo ago`;
}

// The hover title of an event's age: its local date and time in the system's locale.
export function eventDate(timestamp: number): string {
  return new Date(timestamp * 1000).toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// The age of a finished play session, in the UI's language.
export function sessionAge(endedAt: number | null | undefined, now = Date.now()): string {
  if (endedAt === undefined || endedAt === null) return t('time.never');
  const seconds = Math.max(0, nowSecs(now) - endedAt);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days > 0) return t('time.shortDaysAgo', { count: days });
  if (hours > 0) return t('time.shortHoursAgo', { count: hours });
  if (minutes > 0) return t('time.shortMinutesAgo', { count: minutes });
  return t('time.justNow');
}

export const DATE_GROUP_LABELS = ['Today', 'Yesterday', 'This Week', 'Last Week', 'This Month', 'Last Month', 'Earlier'] as const;
export const DATE_GROUP_KEYS = [
  'time.today',
  'time.yesterday',
  'time.thisWeek',
  'time.lastWeek',
  'time.thisMonth',
  'time.lastMonth',
  'time.earlier',
] as const;

// Whole calendar days between the local day of `timestamp` and today. Counted on the calendar
// rather than in 24-hour steps, so that a day of 23 hours (the clock put forward) does not make
// yesterday's events count as today's.
function daysAgo(timestamp: number, now: number): number {
  const day = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  return Math.floor((day(new Date(now)) - day(new Date(timestamp * 1000))) / 86_400_000);
}

// The index into DATE_GROUP_LABELS and DATE_GROUP_KEYS of an event's group.
export function dateGroupOf(timestamp: number, now = Date.now()): number {
  const days = daysAgo(timestamp, now);
  if (days <= 0) return 0;
  if (days === 1) return 1;
  if (days < 7) return 2;
  if (days < 14) return 3;
  if (days < 30) return 4;
  if (days < 60) return 5;
  return 6;
}

export interface EventGroup {
  group: number;
  events: ActivityEvent[];
}

// Groups in the order of their first event (the events come newest first).
export function groupEventsByDate(events: readonly ActivityEvent[], now = Date.now()): EventGroup[] {
  const groups = new Map<number, ActivityEvent[]>();
  for (const event of events) {
    const group = dateGroupOf(event.timestamp, now);
    const list = groups.get(group);
    if (list) list.push(event);
    else groups.set(group, [event]);
  }
  return [...groups].map(([group, list]) => ({ group, events: list }));
}
