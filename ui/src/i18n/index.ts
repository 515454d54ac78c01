// Translations: dotted message keys looked up in the current language's catalogue, then in the
// English one, else shown as the key itself. Placeholders are "{name}"; a plural message holds a
// singular and a plural form separated by " | ".
import { readonly, ref, type App } from 'vue';
import en from './en';
import fr from './fr';

export const LANGUAGES = ['fr', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];
export const FALLBACK_LANGUAGE: Language = 'en';

type Catalogue = { readonly [key: string]: string | Catalogue };
export const catalogues: Record<Language, Catalogue> = { fr, en };

export type MessageParams = Record<string, unknown>;

const current = ref<Language>('fr');
export const locale = readonly(current);

export function isLanguage(code: unknown): code is Language {
  return typeof code === 'string' && (LANGUAGES as readonly string[]).includes(code);
}

function lookup(catalogue: Catalogue, key: string): string | undefined {
  let node: string | Catalogue | undefined = catalogue;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// A key's message in the current language, else in the English one.
function messageOf(key: string): { message: string; language: Language } | undefined {
  const language = current.value;
  const message = lookup(catalogues[language], key);
  if (message !== undefined) return { message, language };
  const fallback = lookup(catalogues[FALLBACK_LANGUAGE], key);
  return fallback === undefined ? undefined : { message: fallback, language: FALLBACK_LANGUAGE };
}

// English: 1 and -1 are singular. French: every count up to 1 (0 and negatives included).
function isSingular(language: Language, count: number): boolean {
  return language === 'fr' ? count <= 1 : Math.abs(count) === 1;
}

function fill(text: string, params: MessageParams): string {
  return text.replace(/\{(\w+)\}/g, (_, name: string) => {
    const value = params[name];
    return value === undefined || value === null ? '' : String(value);
  });
}

export function t(key: string, params?: MessageParams, plural?: number): string {
  const found = messageOf(key);
  if (found === undefined) return key;
  const { language } = found;
  let { message } = found;

  const values: MessageParams = { ...params };
  if (typeof plural === 'number' && values.count === undefined && values.n === undefined) {
    values.count = plural;
    values.n = plural;
  }
  const forms = message.split(' | ');
  if (forms.length === 2) {
    const count =
      typeof values.count === 'number' ? values.count : typeof values.n === 'number' ? values.n : plural;
    message = count === undefined || isSingular(language, count) ? forms[0]! : forms[1]!;
  }
  return fill(message, values);
}

// Switches the language of every text at once and marks the document with it; any other code is
// ignored.
export function setLanguage(code: unknown): void {
  if (!isLanguage(code)) return;
  current.value = code;
  document.documentElement.setAttribute('lang', code);
}

// The names a key's message fills in ("{port}" → "port"), in the current language or the English
// one; none for a key no catalogue holds.
export function placeholdersOf(key: string): string[] {
  const message = messageOf(key)?.message ?? '';
  return [...message.matchAll(/\{(\w+)\}/g)].map((m) => m[1]!);
}

// Whether a catalogue holds the key (for texts the page has for some values of a field only: a
// badge or launch issue the page does not know keeps the core's words).
export function hasMessage(key: string): boolean {
  return messageOf(key) !== undefined;
}

// The locale of the words in dates (month and weekday names): the UI's language. Digit grouping
// stays the system's.
export function dateLocale(): Language {
  return current.value;
}

// A duration part in the UI's language: "3d", "3h", "3m", "3s" in English, "3 j", "3 min" in French.
export type DurationUnit = 'days' | 'hours' | 'minutes' | 'seconds';
export const durationPart = (unit: DurationUnit, n: number): string => t(`units.${unit}`, { n });

export function useI18n() {
  return { t, locale, setLanguage, languages: LANGUAGES };
}

export const i18n = {
  install(app: App) {
    app.config.globalProperties.$t = t;
  },
};

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: typeof t;
  }
}
