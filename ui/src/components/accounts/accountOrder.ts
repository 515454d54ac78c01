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

// A function from a list to that list in the panel's order (`compareAccounts`). It answers the
// previous array itself when the records and their order are unchanged.
export function createAccountOrder(): (list: readonly Account[]) => Account[] {
  let previous: Account[] = [];
  let heldById = new Map<string, Account>();
  // False after a list whose ids repeat: its order cannot be carried over by id.
  let placeable = false;

  return (list) => {
    const byId = new Map<string, Account>();
    for (const account of list) byId.set(account.id, account);
    const changed: Account[] = [];
    for (const account of list) {
      if (!samePlace(heldById.get(account.id), account)) changed.push(account);
    }

    let next: Account[];
    // Accounts sharing an id cannot be told apart by it: those lists are sorted whole.
    const unique = byId.size === list.length;
    if (!unique || !placeable || changed.length > MAX_PLACED) {
      next = sortAccounts(list);
    } else {
      const moved = new Set(changed.map((a) => a.id));
      next = [];
      for (const held of previous) {
        const account = byId.get(held.id);
        if (account && !moved.has(held.id)) next.push(account);
      }
      for (const account of changed) next.splice(placeOf(next, account), 0, account);
    }

    heldById = byId;
    placeable = unique;
    if (next.length === previous.length && next.every((a, i) => a === previous[i])) return previous;
    previous = next;
    return next;
  };
}
