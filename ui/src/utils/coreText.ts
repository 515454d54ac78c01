// Texts the core words itself in English (a download's failure, a launch refusal it fills in):
// the English catalogue's value is "{coreText}", the core's own words, so an English page shows
// them as the core wrote them; another language words the same facts from the values the core
// sends beside the text (a code, a status, a port). A key the page does not know, or a message
// whose values the core did not send (an older core), keeps the core's words in every language.
import { errorCode, errorParams, errorText } from '@/bridge';
import { hasMessage, placeholdersOf, t, type MessageParams } from '@/i18n';

export function coreText(key: string, text: string, params: MessageParams = {}): string {
  if (!hasMessage(key)) return text;
  const values: MessageParams = { ...params, coreText: text };
  const known = (name: string) => values[name] !== undefined && values[name] !== null && values[name] !== '';
  return placeholdersOf(key).every(known) ? t(key, values) : text;
}

// The key of a code's text: a code that carries several has one per variant (the one the core
// names, else its `message`); a code with one text is its own key.
export function codeTextKey(base: string, variant?: string | null): string {
  if (variant && hasMessage(`${base}.${variant}`)) return `${base}.${variant}`;
  return hasMessage(`${base}.message`) ? `${base}.message` : base;
}

// A command's refusal in the page's language, by the code the core sends beside its text (a refused
// download start has its download error's code), the variant it names (what else works in the
// game's folder, what a file operation met) and the values it sends with it (where that was); a
// refusal without a code keeps the core's words.
export function rejectionText(error: unknown): string {
  const text = errorText(error);
  const code = errorCode(error);
  if (!code) return text;
  const params = errorParams(error);
  const download = codeTextKey(`downloadErrors.${code}`, params.variant);
  return coreText(hasMessage(download) ? download : codeTextKey(`commandErrors.${code}`, params.variant), text, params);
}
