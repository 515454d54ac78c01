import { describe, expect, it } from 'vitest';
import { uiDefaultSettings } from '@/stores/settingsDefaults';
import type { SettingsWire } from '@/types/settings';
import { exportStamp, followStore, initialTab, parseNumberText, validateSettings } from './settingsForm';

function record(changes: Partial<SettingsWire> = {}, schedule: Partial<SettingsWire['bandwidthSchedule']> = {}): SettingsWire {
  const base = uiDefaultSettings();
  return { ...base, ...changes, bandwidthSchedule: { ...base.bandwidthSchedule, ...schedule } };
}

const on = { enabled: true, limitKbps: 100 };

describe('validation', () => {
  it.each([
    ['speed not a number', record({ maxDownloadSpeed: Number.NaN }), 'maxDownloadSpeed', 'settings.validation.downloadSpeedNaN'],
    ['speed below 0', record({ maxDownloadSpeed: -1 }), 'maxDownloadSpeed', 'settings.validation.downloadSpeedMin'],
    ['no concurrent downloads', record({ concurrentDownloads: 0 }), 'concurrentDownloads', 'settings.validation.concurrentRange'],
    ['9 concurrent downloads', record({ concurrentDownloads: 9 }), 'concurrentDownloads', 'settings.validation.concurrentRange'],
    ['CPU limit 5', record({ maxDownloadCpuUsage: 5 }), 'maxDownloadCpuUsage', 'settings.validation.cpuRange'],
    ['CPU limit 101', record({ maxDownloadCpuUsage: 101 }), 'maxDownloadCpuUsage', 'settings.validation.cpuRange'],
    ['start hour 24', record({}, { ...on, startHour: 24 }), 'bandwidthStartHour', 'settings.validation.scheduleStartRange'],
    ['start hour -1', record({}, { ...on, startHour: -1 }), 'bandwidthStartHour', 'settings.validation.scheduleStartRange'],
    ['start hour NaN', record({}, { ...on, startHour: Number.NaN }), 'bandwidthStartHour', 'settings.validation.scheduleStartRange'],
    ['end hour 99', record({}, { ...on, endHour: 99 }), 'bandwidthEndHour', 'settings.validation.scheduleEndRange'],
    ['schedule without limit', record({}, { enabled: true, limitKbps: null }), 'bandwidthLimitKbps', 'settings.validation.scheduleLimitRequired'],
    ['schedule limit NaN', record({}, { enabled: true, limitKbps: Number.NaN }), 'bandwidthLimitKbps', 'settings.validation.scheduleLimitRequired'],
    ['schedule limit below 0', record({}, { enabled: true, limitKbps: -5 }), 'bandwidthLimitKbps', 'settings.validation.scheduleLimitMin'],
    ['log size NaN', record({ logMaxSizeMb: Number.NaN }), 'logMaxSizeMb', 'settings.validation.logSizeNaN'],
    ['log size 0', record({ logMaxSizeMb: 0 }), 'logMaxSizeMb', 'settings.validation.logSizeRange'],
    ['log size 1025', record({ logMaxSizeMb: 1025 }), 'logMaxSizeMb', 'settings.validation.logSizeRange'],
    ['log files NaN', record({ logMaxFiles: Number.NaN }), 'logMaxFiles', 'settings.validation.logFilesNaN'],
    ['log files 0', record({ logMaxFiles: 0 }), 'logMaxFiles', 'settings.validation.logFilesRange'],
    ['log files 21', record({ logMaxFiles: 21 }), 'logMaxFiles', 'settings.validation.logFilesRange'],
    ['2.5 log files', record({ logMaxFiles: 2.5 }), 'logMaxFiles', 'settings.validation.wholeNumber'],
    ['a log size of 10.5 MB', record({ logMaxSizeMb: 10.5 }), 'logMaxSizeMb', 'settings.validation.wholeNumber'],
    ['a speed of 0.5', record({ maxDownloadSpeed: 0.5 }), 'maxDownloadSpeed', 'settings.validation.wholeNumber'],
    ['3.5 concurrent downloads', record({ concurrentDownloads: 3.5 }), 'concurrentDownloads', 'settings.validation.wholeNumber'],
    ['a CPU limit of 50.5', record({ maxDownloadCpuUsage: 50.5 }), 'maxDownloadCpuUsage', 'settings.validation.wholeNumber'],
    ['start hour 1.5', record({}, { ...on, startHour: 1.5 }), 'bandwidthStartHour', 'settings.validation.wholeNumber'],
    ['end hour 6.25', record({}, { ...on, endHour: 6.25 }), 'bandwidthEndHour', 'settings.validation.wholeNumber'],
    ['a schedule limit of 99.9', record({}, { ...on, limitKbps: 99.9 }), 'bandwidthLimitKbps', 'settings.validation.wholeNumber'],
  ])('refuses %s with its one message', (_, input, field, key) => {
    const messages = validateSettings(input);
    expect(Object.keys(messages)).toEqual([field]);
    expect(messages[field as keyof typeof messages]?.key).toBe(key);
  });

  it('gives the range messages their bounds', () => {
    const messages = validateSettings(record({ concurrentDownloads: 9, maxDownloadCpuUsage: 5, logMaxSizeMb: 1025, logMaxFiles: 21 }));
    expect(messages.concurrentDownloads?.params).toEqual({ min: 1, max: 8 });
    expect(messages.maxDownloadCpuUsage?.params).toEqual({ min: 10, max: 100 });
    expect(messages.logMaxSizeMb?.params).toEqual({ min: 1, max: 1024 });
    expect(messages.logMaxFiles?.params).toEqual({ min: 1, max: 20 });
  });

  it.each([
    ['the inclusive upper bounds', record({ concurrentDownloads: 8, maxDownloadCpuUsage: 100, logMaxSizeMb: 1024, logMaxFiles: 20 }, { ...on, startHour: 23, endHour: 23 })],
    ['the inclusive lower bounds', record({ maxDownloadSpeed: 0, concurrentDownloads: 1, maxDownloadCpuUsage: 10, logMaxSizeMb: 1, logMaxFiles: 1 }, { enabled: true, startHour: 0, endHour: 0, limitKbps: 0 })],
    ['an unlimited speed', record({ maxDownloadSpeed: null })],
    ['a schedule that is off, whatever its fields', record({}, { enabled: false, startHour: 99, endHour: -3, limitKbps: null })],
    ['whole numbers written with a point', record({ logMaxFiles: 2.0, maxDownloadSpeed: 100.0 })],
  ])('accepts %s', (_, input) => {
    expect(validateSettings(input)).toEqual({});
  });
});

describe('number fields and tabs', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['12', 12],
    [' 7 ', 7],
    ['1.5', 1.5],
    ['abc', Number.NaN],
  ])('reads %j as %s', (text, value) => {
    expect(parseNumberText(text)).toEqual(value);
  });

  it.each([
    ['advanced', 'advanced'],
    ['about', 'general'],
    [undefined, 'general'],
  ])('opens the remembered tab %s as %s', (stored, tab) => {
    expect(initialTab(stored)).toBe(tab);
  });
});

describe('following the store while open', () => {
  it('takes in what the user did not edit and keeps what they did', () => {
    const before = record({ fontScale: 100 });
    const draft = { ...before, fontScale: 110, debugMode: true };
    const location = { id: 'b', name: 'B', path: '/b', isDefault: false };
    const after = {
      ...before,
      installLocations: [...before.installLocations, location],
      installPath: '/b',
      uiPreferences: { ...before.uiPreferences, settings: { activeTab: 'download', collapsedSections: ['interface-theme'] } },
      fontScale: 90,
    };
    const next = followStore(draft, before, after);
    expect(next.installLocations).toEqual(after.installLocations);
    expect(next.installPath).toBe('/b');
    expect(next.uiPreferences.settings.activeTab).toBe('download');
    expect(next.fontScale).toBe(110);
    expect(next.debugMode).toBe(true);
  });
});

describe('export file names', () => {
  it('stamp the UTC time without colons or dots', () => {
    expect(exportStamp(new Date(Date.UTC(2026, 11, 13, 11, 56, 2, 345)))).toBe('2026-12-13_11-56-02');
  });
});
