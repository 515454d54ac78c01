import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import type { Account } from '@/types/account';
import { buildRows, totalHeight, visibleRows } from './accountRows';
import {
  compareAccounts,
  groupFullySelected,
  lastUsedText,
  selectableIds,
  sortAccounts,
  tagGroups,
  tagsAfterCreate,
  tagsAfterToggle,
} from './accountsLayout';

const account = (id: string, extra: Partial<Account> = {}): Account => ({
  id,
  username: id,
  gameUid: 'river',
  isInUse: false,
  isSelected: false,
  isPinned: false,
  isShared: false,
  ...extra,
});

describe('order', () => {
  it('puts pinned first, then the most recently used, then the username, never the nickname', () => {
    const list = [
      account('b', { nickname: 'Aaron' }),
      account('a', { nickname: 'Zed' }),
      account('old', { lastUsedAt: 10 }),
      account('new', { lastUsedAt: 20 }),
      account('zz', { isPinned: true }),
    ];
    expect(sortAccounts(list).map((a) => a.id)).toEqual(['zz', 'new', 'old', 'a', 'b']);
  });

  it('orders as the comparison of the records does, names the collation finds equal by their ids', () => {
    // Precomposed and decomposed accents are one name to the collation; case and accents order.
    const names = ['\u00e9mile', 'e\u0301mile', 'Emile', 'emile', 'zoe', 'Zo\u00eb', 'alpha', 'Alpha', 'b2', 'b10'];
    const list = Array.from({ length: 200 }, (_, i) =>
      account(`id${(i * 37) % 200}`, {
        username: names[(i * 7) % names.length]!,
        isPinned: i % 23 === 0,
        lastUsedAt: i % 3 === 0 ? undefined : i % 5,
      }),
    );
    expect(sortAccounts(list).map((a) => a.id)).toEqual([...list].sort(compareAccounts).map((a) => a.id));
  });
});

describe('tag groups', () => {
  it('lists an account in each of its tags, orders groups by the lower-cased tag, untagged last', () => {
    const groups = tagGroups([account('x', { tags: ['pvp', 'farm'] }), account('y'), account('z', { tags: ['Arena'] })]);
    expect(groups.map((g) => [g.tag, g.accounts.map((a) => a.id)])).toEqual([
      ['Arena', ['z']],
      ['farm', ['x']],
      ['pvp', ['x']],
      [null, ['y']],
    ]);
  });

  it('has no untagged group when every account has a tag', () => {
    expect(tagGroups([account('x', { tags: ['a'] })]).map((g) => g.tag)).toEqual(['a']);
  });

  it('offers "select all" for a group whose accounts are all in use, and selecting it adds nothing', () => {
    const [group] = tagGroups([account('x', { tags: ['a'], isInUse: true })]);
    expect(groupFullySelected(group!, new Set(['x']))).toBe(false);
    expect(selectableIds(group!)).toEqual([]);
  });
});

describe('tags from the context menu', () => {
  it.each([
    // One tag whatever its case: the account's own spelling is named instead of adding it.
    [['pvp'], 'PvP', { exists: 'pvp' }],
    [['pvp'], 'pvp', { exists: 'pvp' }],
    [['pvp'], '   ', null],
    [undefined, ' farm ', { tags: ['farm'] }],
    [['farm'], 'Raid', { tags: ['farm', 'Raid'] }],
  ])('creating on %j the tag %j gives %j', (tags, text, expected) => {
    expect(tagsAfterCreate(tags, text)).toEqual(expected);
  });

  it('toggling removes a present tag and appends a missing one', () => {
    expect(tagsAfterToggle(['a', 'b'], 'a')).toEqual(['b']);
    expect(tagsAfterToggle(['a'], 'b')).toEqual(['a', 'b']);
  });
});

describe('last used', () => {
  const now = 1_000_000;
  beforeAll(() => setLanguage('en'));
  it.each([
    [undefined, 'Never'],
    [now - 59, 'just now'],
    [now - 60, '1m ago'],
    [now - 3599, '59m ago'],
    [now - 3600, '1h ago'],
    [now - 86399, '23h ago'],
    [now - 86400, '1d ago'],
    [now - 604799, '6d ago'],
  ])('%s is shown as %s', (lastUsedAt, text) => {
    expect(lastUsedText(lastUsedAt, now)).toBe(text);
  });
});

describe('virtual rows', () => {
  const many = Array.from({ length: 1001 }, (_, i) => account(`a${i}`));

  it('cuts flat tiles into lines of two and finds exactly the lines that meet the band', () => {
    const rows = buildRows(many, null);
    expect(rows).toHaveLength(501);
    const last = rows.at(-1)!;
    expect(last.kind === 'accounts' && last.accounts.map((a) => a.id)).toEqual(['a1000']);
    const height = rows[0]!.height;
    expect(totalHeight(rows)).toBe(501 * height);
    // A band from 10.5 rows down, 3 rows tall, no margin: rows 10 to 13.
    expect(visibleRows(rows, 10.5 * height, 3 * height, 0)).toEqual([10, 14]);
    expect(visibleRows(rows, 0, 2 * height, 0)).toEqual([0, 2]);
    expect(visibleRows(rows, totalHeight(rows), 500, 0)).toEqual([501, 501]);
  });

  it('gives each group a head and its own lines, an account repeated in each of its groups', () => {
    const list = [account('x', { tags: ['a', 'b'] }), account('y', { tags: ['a'] }), account('z')];
    const rows = buildRows(list, tagGroups(list));
    expect(rows.map((r) => (r.kind === 'head' ? `head ${r.group.tag}` : r.accounts.map((a) => a.id).join('+')))).toEqual([
      'head a',
      'x+y',
      'head b',
      'x',
      'head null',
      'z',
    ]);
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length);
    for (let i = 1; i < rows.length; i++) expect(rows[i]!.top).toBe(rows[i - 1]!.top + rows[i - 1]!.height);
  });
});
