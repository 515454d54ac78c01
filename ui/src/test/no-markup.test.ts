// Texts from the core or the network are shown as text: no source file of the page inserts
// markup, so a news title or an error text can never become part of the page.
import { expect, it } from 'vitest';

const files = import.meta.glob<string>(['/src/**/*.{vue,ts}', '!/src/**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const MARKUP = /v-html|innerHTML\s*=|outerHTML\s*=|insertAdjacentHTML|document\.write|createContextualFragment/;

it('inserts no markup anywhere in the page', () => {
  expect(Object.keys(files).length).toBeGreaterThan(30);
  const offending = Object.entries(files)
    .filter(([, text]) => MARKUP.test(text))
    .map(([file]) => file);
  expect(offending).toEqual([]);
});
