import { describe, expect, it } from 'vitest';
import type { Account } from '@/types/account';
import { createAccountOrder } from './accountOrder';
import { sortAccounts } from './accountsLayout';

const account = (id: string, extra: Partial<Account> = {}): Account => ({
  id,
  username: `user${id}`,
  gameUid: 'river',
  isInUse: false,
  isSelected: false,
  isPinned: false,
  isShared: false,
  ...extra,
});

// A small deterministic generator, so that a failure names its seed and repeats.
function random(seed: number) {
  let state = seed;
  return (n: number) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
  };
}

describe('account order carried between lists', () => {
  it.each([1, 2, 3, 4, 5])('gives the full sort after every kind of change (seed %i)', (seed) => {
    const pick = random(seed);
    // Few distinct times and names, so that ties reach the username and the id.
    let list = Array.from({ length: 300 }, (_, i) =>
      account(`a${i}`, { username: `n${pick(40)}`, lastUsedAt: pick(3) === 0 ? undefined : pick(20), isPinned: pick(30) === 0 }),
    );
    const order = createAccountOrder();
    expect(order(list)).toEqual(sortAccounts(list));
    for (let step = 0; step < 40; step++) {
      const changes = [1, 1, 3, 100][pick(4)]!;
      list = [...list];
      for (let c = 0; c < changes; c++) {
        const i = pick(list.length);
        const kind = pick(6);
        if (kind === 0) list[i] = { ...list[i]!, isPinned: !list[i]!.isPinned };
        else if (kind === 1) list[i] = { ...list[i]!, lastUsedAt: pick(25) };
        else if (kind === 2) list[i] = { ...list[i]!, username: `n${pick(40)}` };
        else if (kind === 3) list.splice(i, 1);
        else if (kind === 4) list.splice(i, 0, account(`new${step}-${c}`, { lastUsedAt: pick(25) }));
        // A field the order does not read.
        else list[i] = { ...list[i]!, isSelected: !list[i]!.isSelected, nickname: `x${step}` };
      }
      const got = order(list);
      expect(got.map((a) => a.id)).toEqual(sortAccounts(list).map((a) => a.id));
      // The records of this list, not kept ones of an earlier list.
      expect(got.every((a) => list.includes(a))).toBe(true);
    }
  });

  it('answers the same array for the same records, a new one when a record changed in place', () => {
    const list = [account('a', { lastUsedAt: 5 }), account('b'), account('c', { isPinned: true })];
    const order = createAccountOrder();
    const first = order(list);
    expect(order([...list].reverse())).toBe(first);
    const renamed = [list[0]!, { ...list[1]!, nickname: 'Bee' }, list[2]!];
    const second = order(renamed);
    expect(second).not.toBe(first);
    expect(second.map((a) => a.id)).toEqual(['c', 'a', 'b']);
    expect(second[2]!.nickname).toBe('Bee');
  });

  it('never repeats an account after a list whose ids repeat', () => {
    const order = createAccountOrder();
    order([account('a'), account('a', { username: 'other' }), account('b')]);
    expect(order([account('a'), account('b')]).map((a) => a.id)).toEqual(['a', 'b']);
  });
});
