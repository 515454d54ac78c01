// The page names the core's failure codes only through CODES (written from the core's list), so a
// code the core renames or drops fails the type check instead of silently never matching.
import { expect, it } from 'vitest';
import { CODES } from '@/bridge/native-codes';

const files = import.meta.glob<string>(['/src/**/*.{vue,ts}', '!/src/**/*.test.ts', '!/src/bridge/native-codes.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

it('compares with no code written as text of its own', () => {
  const written = new RegExp(`['"\`](${Object.keys(CODES).join('|')})['"\`]`);
  const offending = Object.entries(files)
    .filter(([, text]) => written.test(text))
    .map(([file]) => `${file}: ${written.exec(files[file]!)![1]}`);
  expect(offending).toEqual([]);
});
