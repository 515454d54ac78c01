// Whether two values read from the core are the same: primitives by identity, arrays item by item,
// plain records key by key whatever their key order. Used to keep a record the page already holds
// when a new list repeats it, so that nothing drawn from it renders again.
export function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((item, i) => sameValue(item, other[i]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  // A key holding undefined counts as absent, as it does in the JSON the records come from. Each
  // present key of the left must hold the same on the right, and the right may hold no more: the
  // keys are counted rather than listed, since lists of thousands of records are compared on
  // every list the core sends again.
  let present = 0;
  for (const key of Object.keys(left)) {
    const value = left[key];
    if (value === undefined) continue;
    present++;
    if (!sameValue(value, right[key])) return false;
  }
  for (const key of Object.keys(right)) if (right[key] !== undefined) present--;
  return present === 0;
}

// `list` with each record that equals the one `held` keeps under its key replaced by that held
// record: a list received again keeps the objects it repeats, so nothing drawn from them renders.
export function keepRepeated<T>(held: ReadonlyMap<string, T>, list: readonly T[], keyOf: (item: T) => string): T[] {
  return list.map((item) => {
    const same = held.get(keyOf(item));
    return same !== undefined && sameValue(same, item) ? same : item;
  });
}
