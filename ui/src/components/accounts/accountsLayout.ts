// How the accounts panel orders, groups and describes accounts. Pure functions of the records,
// shared by the grid, its virtualised rows and the tests.
import { dateLocale, t } from '@/i18n';
import type { Account } from '@/types/account';
import type { RunningInstance } from '@/types/game';

export const displayName = (a: Account): string => (a.nickname ? a.nickname : a.username);
export const initialOf = (a: Account): string => (Array.from(displayName(a))[0] ?? '').toUpperCase();

// The system locale's collation, made once: a collator per comparison would dominate the sort of a
// long list.
const collator = new Intl.Collator();

// Pinned first, then the most recently used (never used counts as 0), then the username (not the
// nickname); the id last, so that the order is one and the same however it is reached.
export function compareAccounts(a: Account, b: Account): number {
  if (a.isPinned !== b.isPinned) return a.isPinned ? -1 : 1;
  const used = (b.lastUsedAt ?? 0) - (a.lastUsedAt ?? 0);
  if (used !== 0) return used;
  const name = collator.compare(a.username, b.username);
  if (name !== 0) return name;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// The list in compareAccounts' order, sorted on keys read once per account: comparing the records
// themselves reads fields of objects of many shapes and calls the collator hundreds of thousands
// of times, which takes the window's engine half a second for 20,000 accounts. The distinct
// usernames are ranked by the collator alone (names it finds equal share a rank), and the list is
// ordered by those numbers.
export function sortAccounts(list: readonly Account[]): Account[] {
  const n = list.length;
  const names = [...new Set(list.map((a) => a.username))].sort(collator.compare);
  const rankOf = new Map<string, number>();
  let rank = 0;
  names.forEach((name, i) => {
    if (i > 0 && collator.compare(names[i - 1]!, name) !== 0) rank++;
    rankOf.set(name, rank);
  });
  const pinned = new Uint8Array(n);
  const used = new Float64Array(n);
  const ranks = new Uint32Array(n);
  const ids: string[] = new Array(n);
  list.forEach((a, i) => {
    pinned[i] = a.isPinned ? 1 : 0;
    used[i] = a.lastUsedAt ?? 0;
    ranks[i] = rankOf.get(a.username)!;
    ids[i] = a.id;
  });
  const order = Array.from({ length: n }, (_, i) => i);
  order.sort(
    (i, j) =>
      pinned[j]! - pinned[i]! || used[j]! - used[i]! || ranks[i]! - ranks[j]! || (ids[i]! < ids[j]! ? -1 : ids[i]! > ids[j]! ? 1 : 0),
  );
  return order.map((i) => list[i]!);
}

export interface TagGroup {
  // The tag, or null for the accounts without one.
  tag: string | null;
  accounts: Account[];
}

export const hasAnyTag = (list: readonly Account[]): boolean => list.some((a) => (a.tags?.length ?? 0) > 0);

// One group per tag (an account with several tags is in each of them), ordered by the lower-cased
// tag; the untagged accounts last. `sorted` is already in the panel's order, which each group keeps.
export function tagGroups(sorted: readonly Account[]): TagGroup[] {
  const byTag = new Map<string, Account[]>();
  const untagged: Account[] = [];
  for (const account of sorted) {
    const tags = account.tags ?? [];
    if (tags.length === 0) untagged.push(account);
    for (const tag of new Set(tags)) {
      let members = byTag.get(tag);
      if (!members) byTag.set(tag, (members = []));
      members.push(account);
    }
  }
  const groups: TagGroup[] = [...byTag]
    .map(([tag, accounts]) => ({ tag, accounts, lower: tag.toLowerCase() }))
    .sort((a, b) => collator.compare(a.lower, b.lower))
    .map(({ tag, accounts }) => ({ tag, accounts }));
  if (untagged.length > 0) groups.push({ tag: null, accounts: untagged });
  return groups;
}

// The ids a group's select button adds or removes: its accounts that are not in use.
export const selectableIds = (group: TagGroup): string[] => group.accounts.filter((a) => !a.isInUse).map((a) => a.id);

// Whether the group's button deselects: every selectable account of it is selected, and it has one.
export function groupFullySelected(group: TagGroup, selected: ReadonlySet<string>): boolean {
  const ids = selectableIds(group);
  return ids.length > 0 && ids.every((id) => selected.has(id));
}

export type StatusTone = 'online' | 'connecting' | 'timedOut' | 'inUse' | 'idle';

export interface AccountStatus {
  tone: StatusTone;
  text: string;
}

// The status line: the connection of the account's running game while it is in use, else how
// long ago it was last used.
export function accountStatus(account: Account, instance: RunningInstance | undefined, nowSeconds: number): AccountStatus {
  if (account.isInUse) {
    switch (instance?.connectionStatus) {
      case 'connected':
        return { tone: 'online', text: t('accounts.connectionStatus.online') };
      case 'connecting':
        return { tone: 'connecting', text: t('accounts.connectionStatus.connecting') };
      case 'timedOut':
        return { tone: 'timedOut', text: t('accounts.connectionStatus.timedOut') };
      default:
        return { tone: 'inUse', text: t('accounts.connectionStatus.inUse') };
    }
  }
  return { tone: 'idle', text: lastUsedText(account.lastUsedAt, nowSeconds) };
}

// Made once per language: a formatter per call costs more than the rest of a tile's rendering.
const shortDates = new Map<string, Intl.DateTimeFormat>();
function shortDate(): Intl.DateTimeFormat {
  const locale = dateLocale();
  let format = shortDates.get(locale);
  if (!format) shortDates.set(locale, (format = new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' })));
  return format;
}

export function lastUsedText(lastUsedAt: number | undefined, nowSeconds: number): string {
  if (lastUsedAt === undefined) return t('time.never');
  const age = nowSeconds - lastUsedAt;
  if (age < 60) return t('time.justNow');
  if (age < 3600) return t('time.shortMinutesAgo', { count: Math.floor(age / 60) });
  if (age < 86400) return t('time.shortHoursAgo', { count: Math.floor(age / 3600) });
  if (age < 604800) return t('time.shortDaysAgo', { count: Math.floor(age / 86400) });
  return shortDate().format(new Date(lastUsedAt * 1000));
}

// The character line: "name Lv.level", the name alone, or nothing.
export function characterLine(account: Account): string {
  if (!account.lastCharacterName) return '';
  return account.lastCharacterLevel === undefined
    ? account.lastCharacterName
    : t('accounts.characterLevel', { name: account.lastCharacterName, level: account.lastCharacterLevel });
}

// A tile's tag chips: all of them up to three, else the first two and the count of the others.
export function tagChips(tags: readonly string[] | undefined): { shown: string[]; more: number } {
  const list = tags ?? [];
  if (list.length <= 3) return { shown: [...list], more: 0 };
  return { shown: list.slice(0, 2), more: list.length - 2 };
}

// The tag list after a tag of the context menu: a toggled tag is removed when present, else
// appended; a created tag is trimmed and appended unless blank (null) or already there. Tags are
// one tag whatever their case (the core keeps the first of "pvp" and "PvP"), so a tag that differs
// from one of the account's only in case is answered with that tag, for the panel to say so.
export function tagsAfterToggle(tags: readonly string[] | undefined, tag: string): string[] {
  const list = tags ?? [];
  return list.includes(tag) ? list.filter((t) => t !== tag) : [...list, tag];
}

export type TagCreation = { tags: string[] } | { exists: string } | null;

export function tagsAfterCreate(tags: readonly string[] | undefined, text: string): TagCreation {
  const tag = text.trim();
  const list = tags ?? [];
  if (!tag) return null;
  const lower = tag.toLowerCase();
  const same = list.find((t) => t.toLowerCase() === lower);
  return same === undefined ? { tags: [...list, tag] } : { exists: same };
}

// The selection after a change, in the order it is stored: the ids kept from before in their
// order, then the added ones.
export function withIds(selected: ReadonlySet<string>, ids: readonly string[]): Set<string> {
  const next = new Set(selected);
  for (const id of ids) next.add(id);
  return next;
}

export function withoutIds(selected: ReadonlySet<string>, ids: readonly string[]): Set<string> {
  const next = new Set(selected);
  for (const id of ids) next.delete(id);
  return next;
}
