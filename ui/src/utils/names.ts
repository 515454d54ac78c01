// Game names come from the content repository and may be anything: empty, thousands of
// characters, emoji, or led by invisible bidi controls. These helpers turn one into what a tile,
// a label or a tooltip can show.

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

// Invisible format characters (bidi controls, joiners) and spaces before the first visible one.
const LEADING_INVISIBLE = /^[\p{Cf}\p{Z}\s]+/u;
const BIDI_CONTROL = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;

// The name, or the fallback (the game's uid) when it has nothing visible.
export function shownName(name: string | null | undefined, fallback: string): string {
  const text = name ?? '';
  return text.replace(LEADING_INVISIBLE, '') === '' ? fallback : text;
}

// The first character as a reader sees it: a whole emoji or an accented letter, never half of a
// surrogate pair, and never an invisible control that would leave the tile blank.
export function firstGrapheme(name: string): string {
  const visible = name.replace(LEADING_INVISIBLE, '');
  for (const { segment } of graphemes.segment(visible)) return segment;
  return '?';
}

// A name set inside other text (a label with a suffix): bidi controls in it stay inside it
// instead of turning the rest around.
export function isolatedName(name: string): string {
  return BIDI_CONTROL.test(name) ? `\u2068${name}\u2069` : name;
}
