// The settings dialog's rules that need no component: its tabs and foldable sections, the
// validation of the working copy, reading number fields, and keeping the working copy in step
// with the store while the dialog is open.
import type { SettingsWire } from '@/types/settings';

export const SETTINGS_TABS = ['general', 'download', 'launch', 'interface', 'notifications', 'network', 'advanced'] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number];

export const SETTINGS_SECTIONS = [
  'download-install-locations',
  'download-bandwidth',
  'interface-theme',
  'notifications-in-app',
  'notifications-system',
  'advanced-logging',
  'advanced-telemetry',
  'advanced-log-viewer',
  'advanced-diagnostics',
] as const;
export type SettingsSectionId = (typeof SETTINGS_SECTIONS)[number];

export function isSettingsTab(value: unknown): value is SettingsTabId {
  return typeof value === 'string' && (SETTINGS_TABS as readonly string[]).includes(value);
}

// The tab the dialog opens on: the remembered one when it still exists.
export function initialTab(stored: unknown): SettingsTabId {
  return isSettingsTab(stored) ? stored : 'general';
}

// A number field's text: empty is null, anything else the number it reads as (NaN when it does
// not read as one).
export function parseNumberText(text: string): number | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : Number(trimmed);
}

export type ValidationField =
  | 'maxDownloadSpeed'
  | 'concurrentDownloads'
  | 'maxDownloadCpuUsage'
  | 'bandwidthStartHour'
  | 'bandwidthEndHour'
  | 'bandwidthLimitKbps'
  | 'logMaxSizeMb'
  | 'logMaxFiles';

export interface ValidationMessage {
  key: string;
  params?: { min: number; max: number };
}

export type ValidationMessages = Partial<Record<ValidationField, ValidationMessage>>;

const isNumber = (value: unknown): value is number => typeof value === 'number' && !Number.isNaN(value);
// Inclusive bounds; anything that is not a number is outside them.
const within = (value: unknown, min: number, max: number) => isNumber(value) && value >= min && value <= max;
const range = (key: string, min: number, max: number): ValidationMessage => ({ key, params: { min, max } });
// Every number of the record is a count, an hour or a size: the core takes whole numbers only.
const fraction = (value: unknown) => isNumber(value) && !Number.isInteger(value);
const WHOLE: ValidationMessage = { key: 'settings.validation.wholeNumber' };

// The messages of a record, one per field at most (the first rule that fails); empty when the
// record may be saved. A schedule that is off is not checked.
export function validateSettings(record: SettingsWire): ValidationMessages {
  const out: ValidationMessages = {};
  const speed = record.maxDownloadSpeed;
  if (speed !== null && speed !== undefined) {
    if (!isNumber(speed)) out.maxDownloadSpeed = { key: 'settings.validation.downloadSpeedNaN' };
    else if (speed < 0) out.maxDownloadSpeed = { key: 'settings.validation.downloadSpeedMin' };
    else if (fraction(speed)) out.maxDownloadSpeed = WHOLE;
  }
  if (!within(record.concurrentDownloads, 1, 8)) {
    out.concurrentDownloads = range('settings.validation.concurrentRange', 1, 8);
  } else if (fraction(record.concurrentDownloads)) out.concurrentDownloads = WHOLE;
  if (!within(record.maxDownloadCpuUsage, 10, 100)) {
    out.maxDownloadCpuUsage = range('settings.validation.cpuRange', 10, 100);
  } else if (fraction(record.maxDownloadCpuUsage)) out.maxDownloadCpuUsage = WHOLE;
  const schedule = record.bandwidthSchedule;
  if (schedule?.enabled) {
    if (!within(schedule.startHour, 0, 23)) out.bandwidthStartHour = { key: 'settings.validation.scheduleStartRange' };
    else if (fraction(schedule.startHour)) out.bandwidthStartHour = WHOLE;
    if (!within(schedule.endHour, 0, 23)) out.bandwidthEndHour = { key: 'settings.validation.scheduleEndRange' };
    else if (fraction(schedule.endHour)) out.bandwidthEndHour = WHOLE;
    if (!isNumber(schedule.limitKbps)) out.bandwidthLimitKbps = { key: 'settings.validation.scheduleLimitRequired' };
    else if (schedule.limitKbps < 0) out.bandwidthLimitKbps = { key: 'settings.validation.scheduleLimitMin' };
    else if (fraction(schedule.limitKbps)) out.bandwidthLimitKbps = WHOLE;
  }
  if (!isNumber(record.logMaxSizeMb)) out.logMaxSizeMb = { key: 'settings.validation.logSizeNaN' };
  else if (!within(record.logMaxSizeMb, 1, 1024)) out.logMaxSizeMb = range('settings.validation.logSizeRange', 1, 1024);
  else if (fraction(record.logMaxSizeMb)) out.logMaxSizeMb = WHOLE;
  if (!isNumber(record.logMaxFiles)) out.logMaxFiles = { key: 'settings.validation.logFilesNaN' };
  else if (!within(record.logMaxFiles, 1, 20)) out.logMaxFiles = range('settings.validation.logFilesRange', 1, 20);
  else if (fraction(record.logMaxFiles)) out.logMaxFiles = WHOLE;
  return out;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function cloneRecord<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

// The working copy after the store's record moved from `before` to `after` while the dialog
// was open (an install-location command, the remembered tab, another view's change): every
// top-level key the user has not edited (still equal to `before`) takes the store's new value;
// edited keys keep the user's value, so saving neither undoes the store's change nor loses the
// edit.
export function followStore(draft: SettingsWire, before: SettingsWire, after: SettingsWire): SettingsWire {
  const next = { ...draft } as Record<string, unknown>;
  const was = before as unknown as Record<string, unknown>;
  const now = after as unknown as Record<string, unknown>;
  for (const key of new Set([...Object.keys(now), ...Object.keys(was)])) {
    if (sameJson(next[key], was[key])) {
      if (key in now) next[key] = cloneRecord(now[key]);
      else delete next[key];
    }
  }
  return next as unknown as SettingsWire;
}

// The time stamp of the export files' default names: UTC, "2026-12-13_11-56-02".
export function exportStamp(date: Date = new Date()): string {
  return date.toISOString().replace(/[:.]/g, '-').replace('T', '_').slice(0, 19);
}
