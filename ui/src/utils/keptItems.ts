// What the core left in a folder because it could not show the files were its own to remove (the
// player's files at an uninstall, what was written into a game's folder while its move ended), in
// the page's language: how many, the first few names, how many more. `key` names the message,
// `${key}WithMore` its form for a list cut short.
import { t } from '@/i18n';

export interface KeptItems {
  itemsKept?: number;
  keptExamples?: string[];
}

export function keptNotice(kept: KeptItems | null | undefined, folder: string, key: string): string | null {
  const count = Number(kept?.itemsKept ?? 0);
  if (!(count > 0)) return null;
  const examples = kept?.keptExamples ?? [];
  const names = examples.join(', ');
  const more = count - examples.length;
  return more > 0
    ? t(`${key}WithMore`, { count, folder, names, more }, count)
    : t(key, { count, folder, names }, count);
}
