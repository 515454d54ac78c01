// Sizes, transfer rates and times left as the views write them. Units are 1024-based (B, KB,
// MB, GB, TB). The views differ only in their form: how many decimals each unit shows, which
// units they use, and what zero or an unknown value reads; each form is named after its view.
// Numbers follow the UI language: its decimal separator ("1.5 MB" in English, "1,5 Mo" in
// French), its symbols of the units of sizes and rates, and its units of time ("1h 1m" in English,
// "1 h 1 min" in French).
import { durationPart, locale, t } from '@/i18n';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

// A number with a fixed count of decimals (or at most that many, `trim`), in the UI language.
function decimalText(value: number, decimals: number, trim = false): string {
  const text = trim ? String(Number(value.toFixed(decimals))) : value.toFixed(decimals);
  return text.replace('.', t('units.decimal'));
}

// A percentage with `decimals` decimals: "30.8%" in English, "30,8%" in French.
export function formatPercent(value: unknown, decimals = 1): string {
  return `${decimalText(amount(value), decimals)}%`;
}

interface ScaleForm {
  // Decimals shown in each unit from B up; no unit past the last is used.
  decimals: readonly number[];
  // The smallest unit used (an index into UNITS): smaller values are written in it.
  smallest?: number;
  // Trailing zeros of the decimals are dropped ("1 MB", not "1.0 MB").
  trim?: boolean;
  // Values in the smallest unit are rounded up rather than to the nearest.
  roundUpSmallest?: boolean;
  // What nothing (0, a negative number, no number) reads when the form does not write it as any
  // other value: no text, or nothing in bytes ("0 B").
  none?: '' | 'zeroBytes';
}

const SIZE_FORMS = {
  downloads: { decimals: [0, 0, 1, 2] },
  gamePage: { decimals: [1, 1, 1, 2], smallest: 1 },
  folder: { decimals: [2, 2, 2, 2, 2], none: 'zeroBytes' },
  activity: { decimals: [1, 1, 1, 1, 1], trim: true },
  install: { decimals: [0, 0, 1, 1], smallest: 1, roundUpSmallest: true, none: 'zeroBytes' },
  // The space an uninstall frees, as the core words it in English: two decimals from KB up.
  freed: { decimals: [0, 2, 2, 2, 2] },
} satisfies Record<string, ScaleForm>;

const RATE_FORMS = {
  downloads: { decimals: [0, 0, 1] },
  dashboard: { decimals: [0, 0, 1], none: '' },
  gamePage: { decimals: [0, 1, 1] },
} satisfies Record<string, ScaleForm>;

export type SizeForm = keyof typeof SIZE_FORMS;
export type RateForm = keyof typeof RATE_FORMS;

const amount = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function scaled(value: number, form: ScaleForm, suffix: string): string {
  if (value <= 0 && form.none !== undefined) return form.none === '' ? '' : `0 ${t('units.B')}${suffix}`;
  const smallest = form.smallest ?? 0;
  let unit = smallest;
  while (unit + 1 < form.decimals.length && value >= 1024 ** (unit + 1)) unit++;
  const decimals = form.decimals[unit] ?? 0;
  let number = Math.max(0, value) / 1024 ** unit;
  if (form.roundUpSmallest && unit === smallest) number = Math.ceil(number * 10 ** decimals) / 10 ** decimals;
  return `${decimalText(number, decimals, form.trim)} ${t(`units.${UNITS[unit]}`)}${suffix}`;
}

// A number of bytes; 1048576 reads "1.0 MB" on the downloads view and "1 MB" in the activity log.
export function formatSize(bytes: unknown, form: SizeForm): string {
  return scaled(amount(bytes), SIZE_FORMS[form], '');
}

// A size the core sends written out beside its bytes (an uninstall's freed space): the English
// page shows the core's words, another language writes the bytes its own way.
export function formatCoreSize(bytes: unknown, coreText: string): string {
  return locale.value === 'en' ? coreText : formatSize(bytes, 'freed');
}

// Bytes per second: "1 KB/s" on the downloads view, "1.0 KB/s" on the game page.
export function formatRate(bytesPerSecond: unknown, form: RateForm): string {
  return scaled(amount(bytesPerSecond), RATE_FORMS[form], '/s');
}

interface TimeLeftShape {
  // What an unknown time (0, negative, no number) reads; without it, "0s".
  none?: string;
  // Below an hour the seconds follow the minutes ("59m 59s" rather than "59m").
  seconds?: boolean;
}

const TIME_LEFT_FORMS = {
  downloads: { none: '…' },
  dashboard: { none: '' },
  gamePage: { seconds: true },
} satisfies Record<string, TimeLeftShape>;

export type TimeLeftForm = keyof typeof TIME_LEFT_FORMS;

// Whole seconds, minutes and hours, never zero-filled: "59s", "1m", "1h 1m".
export function formatTimeLeft(seconds: unknown, form: TimeLeftForm): string {
  const shape: TimeLeftShape = TIME_LEFT_FORMS[form];
  const value = Math.floor(amount(seconds));
  if (value <= 0 && shape.none !== undefined) return shape.none;
  const whole = Math.max(0, value);
  if (whole < 60) return durationPart('seconds', whole);
  const minutes = durationPart('minutes', Math.floor((whole % 3600) / 60));
  if (whole < 3600) return shape.seconds ? `${minutes} ${durationPart('seconds', whole % 60)}` : minutes;
  return `${durationPart('hours', Math.floor(whole / 3600))} ${minutes}`;
}
