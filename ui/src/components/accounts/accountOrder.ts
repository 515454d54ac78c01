// The panel's order of a list that changes a few accounts at a time. A full sort of 20,000
// accounts costs tens of milliseconds, most of it comparing usernames by the locale's collation,
// and the list is received again on every instance poll; so the order is kept between lists and
// only the accounts whose sort fields changed are placed again, each by a binary search.
import type { Account } from '@/types/account';
import { compareAccounts, sortAccounts } from './accountsLayout';

// Beyond this many changed accounts a full sort is cheaper than placing each.
const MAX_PLACED = 64;

// Whether `account` may keep the place `held` had: the fields the order reads are the same.
const samePlace = (held: Account | undefined, account: Account): boolean =>
  held === account ||
  (held !== undefined &&
    held.isPinned === account.isPinned &&
    (held.lastUsedAt ?? 0) === (account.lastUsedAt ?? 0) &&
    held.username === account.username);

// The index at which `account` goes in `sorted`: after every account that orders before it.
function placeOf(sorted: readonly Account[], account: Account): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compareAccounts(sorted[mid]!, account) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The order after records of the previous list were replaced where they stood (same ids, same
// length, a few changed): each is found by a binary search and replaced, or moved when a field the
// order reads changed. Null when the list is not such a list; no table of the list is built, so
// an unchanged or nearly unchanged list of thousands costs one pass of comparisons.
function replacedInPlace(list: readonly Account[], input: readonly Account[], sorted: readonly Account[]): Account[] | null {
  if (list.length !== input.length) return null;
  const replaced: number[] = [];
  for (let i = 0; i < list.length; i++) {
    if (list[i] === input[i]) continue;
    if (list[i]!.id !== input[i]!.id || replaced.length === MAX_PLACED) return null;
    replaced.push(i);
  }
  if (replaced.length === 0) return sorted as Account[];
  const next = [...sorted];
  for (const i of replaced) {
    const held = input[i]!;
    const account = list[i]!;
    const at = placeOf(next, held) - 1;
    if (next[at] !== held) return null;
    if (samePlace(held, account)) next[at] = account;
    else {
      next.splice(at, 1);
      next.splice(placeOf(next, account), 0, account);
    }
  }
  return next;
}

// A function from a list to that list in the panel's order (`compareAccounts`). It answers the
// previous array itself when the records and their order are unchanged.
export function createAccountOrder(): (list: readonly Account[]) => Account[] {
  let previous: Account[] = [];
  let input: readonly Account[] = [];
  // False after a list whose ids repeat: its order cannot be carried over by id.
  let placeable = false;

  function carried(list: readonly Account[]): { next: Account[]; unique: boolean } {
    const quick = placeable ? replacedInPlace(list, input, previous) : null;
    if (quick) return { next: quick, unique: true };
    const byId = new Map<string, Account>();
    for (const account of list) byId.set(account.id, account);
    const unique = byId.size === list.length;
    const heldById = new Map<string, Account>();
    if (placeable) for (const held of previous) heldById.set(held.id, held);
    const changed = list.filter((account) => !samePlace(heldById.get(account.id), account));
    if (!unique || !placeable || changed.length > MAX_PLACED) return { next: sortAccounts(list), unique };
    const moved = new Set(changed.map((a) => a.id));
    const next: Account[] = [];
    for (const held of previous) {
      const account = byId.get(held.id);
      if (account && !moved.has(held.id)) next.push(account);
    }
    for (const account of changed) next.splice(placeOf(next, account), 0, account);
    return { next, unique };
  }

  return (list) => {
    const { next, unique } = carried(list);
    input = list;
    placeable = unique;
    if (next.length === previous.length && next.every((a, i) => a === previous[i])) return previous;
    previous = next;
    return next;
  };
}
