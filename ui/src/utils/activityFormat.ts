// How the activity log reads on the page: the fixed table of event types (label, icon, colour),
// the one-line description of an event, its age, and the date group it falls in, all in the UI's
// language.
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
import { dateLocale, durationPart, t } from '@/i18n';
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
  // The label in the UI's language, read when shown.
  readonly label: string;
  icon: Component;
  color: string;
}

const eventType = (id: string, icon: Component, color: string): EventTypeInfo => ({
  id,
  get label() {
    return t(`activity.types.${id}`);
  },
  icon,
  color,
});

export const EVENT_TYPES: readonly EventTypeInfo[] = [
  eventType('game_session', Play, 'text-blue-400'),
  eventType('game_launched', CirclePlay, 'text-blue-400'),
  eventType('game_installed', Download, 'text-green-400'),
  eventType('game_updated', RefreshCw, 'text-gold-400'),
  eventType('game_repaired', Wrench, 'text-orange-400'),
  eventType('game_verified', CircleCheck, 'text-orange-400'),
  eventType('game_uninstalled', Trash2, 'text-red-400'),
  eventType('account_added', UserPlus, 'text-purple-400'),
  eventType('account_removed', UserMinus, 'text-red-400'),
  eventType('download_started', CloudDownload, 'text-cyan-400'),
  eventType('download_completed', SquareCheck, 'text-green-400'),
  eventType('launcher_started', Power, 'text-gray-400'),
];

// A type the page does not know is shown by its id, with the pulse line in grey.
export function eventTypeInfo(id: string): EventTypeInfo {
  return EVENT_TYPES.find((type) => type.id === id) ?? { id, label: id, icon: Activity, color: 'text-gray-400' };
}

// "0m", "45m", "2h", "1h 30m": hours and minutes only, never days.
export function shortDuration(seconds: number | null | undefined): string {
  const total = Number(seconds ?? 0);
  if (!(total > 0)) return durationPart('minutes', 0);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours > 0 && minutes > 0) return `${durationPart('hours', hours)} ${durationPart('minutes', minutes)}`;
  if (hours > 0) return durationPart('hours', hours);
  return durationPart('minutes', minutes);
}

// Set and not 0 or empty.
const present = <T>(value: T | null | undefined): value is T => value !== undefined && value !== null && value !== 0 && value !== '';

const say = (key: string, params?: Record<string, unknown>) => t(`activity.describe.${key}`, params);

export function describeEvent(event: ActivityEvent): string {
  const d = event.data ?? {};
  switch (event.eventType) {
    case 'game_session':
      if (present(d.accountName) && present(d.durationSecs))
        return say('playedAs', { account: d.accountName, duration: shortDuration(d.durationSecs) });
      if (present(d.durationSecs)) return say('playedFor', { duration: shortDuration(d.durationSecs) });
      return say('sessionEnded');
    case 'game_launched':
      return present(d.accountName) ? say('launchedAs', { account: d.accountName }) : say('launched');
    case 'game_installed':
      if (present(d.newVersion) && present(d.sizeBytes))
        return say('installedVersionSize', { version: d.newVersion, size: formatSize(d.sizeBytes, 'activity') });
      if (present(d.newVersion)) return say('installedVersion', { version: d.newVersion });
      return say('installed');
    case 'game_updated':
      return present(d.oldVersion) && present(d.newVersion) ? say('updatedFrom', { from: d.oldVersion, to: d.newVersion }) : say('updated');
    case 'game_repaired':
      return present(d.filesCount) ? say('repairedFiles', { count: d.filesCount }) : say('repaired');
    case 'game_verified':
      return present(d.filesCount) ? say('verifiedFiles', { count: d.filesCount }) : say('verified');
    case 'game_uninstalled':
      return present(d.sizeBytes) ? say('uninstalledFreed', { size: formatSize(d.sizeBytes, 'activity') }) : say('uninstalled');
    case 'account_added':
      return present(d.accountName) ? say('accountAddedNamed', { account: d.accountName }) : say('accountAdded');
    case 'account_removed':
      return present(d.accountName) ? say('accountRemovedNamed', { account: d.accountName }) : say('accountRemoved');
    case 'download_started':
      return present(d.sizeBytes) ? say('downloadStartedSize', { size: formatSize(d.sizeBytes, 'activity') }) : say('downloadStarted');
    case 'download_completed':
      return present(d.sizeBytes) ? say('downloadCompletedSize', { size: formatSize(d.sizeBytes, 'activity') }) : say('downloadCompleted');
    case 'launcher_started':
      return say('launcherStarted');
    default:
      return present(d.message) ? d.message : say('recorded');
  }
}

const nowSecs = (now: number) => Math.floor(now / 1000);

// The age of an event stamped `timestamp` (Unix seconds) at `now` (milliseconds).
export function eventAge(timestamp: number, now = Date.now()): string {
  const elapsed = nowSecs(now) - timestamp;
  const ago = (key: string, count: number) => t(`activity.ago.${key}`, { count });
  if (elapsed < 60) return t('activity.ago.justNow');
  if (elapsed < 3600) return ago('minutes', Math.floor(elapsed / 60));
  if (elapsed < 86_400) return ago('hours', Math.floor(elapsed / 3600));
  if (elapsed < 604_800) return ago('days', Math.floor(elapsed / 86_400));
  if (elapsed < 2_592_000) return ago('weeks', Math.floor(elapsed / 604_800));
  return ago('months', Math.floor(elapsed / 2_592_000));
}

// The hover title of an event's age: its local date and time, month names in the UI's language.
export function eventDate(timestamp: number): string {
  return new Date(timestamp * 1000).toLocaleString(dateLocale(), {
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

export const DATE_GROUP_LABEL_KEYS = [
  'activity.groups.today',
  'activity.groups.yesterday',
  'activity.groups.thisWeek',
  'activity.groups.lastWeek',
  'activity.groups.thisMonth',
  'activity.groups.lastMonth',
  'activity.groups.earlier',
] as const;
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

// The index into DATE_GROUP_LABEL_KEYS and DATE_GROUP_KEYS of an event's group.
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
