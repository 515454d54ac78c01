import { describe, expect, it } from 'vitest';
import native from '../native-commands.json';
import { FakeCore } from './fakeCore';

// native-commands.json is the core's description of its commands (written from its table): the
// arguments each reads, the answer it gives, and whether it can refuse a call of its own accord.
type Shape = string | { array?: Shape; map?: Shape; nullable?: Shape; ref?: string };
interface Member {
  name: string;
  type: Shape;
  optional: boolean;
}
interface Definition {
  fields?: Member[];
  enum?: string[];
}
interface NativeCommand {
  args: Member[];
  result: Shape;
  rejects: boolean;
}
const commands = native.commands as Record<string, NativeCommand>;
const types = native.types as Record<string, Definition>;

// The plainest value of a shape: what a caller that follows the types may send.
function sample(shape: Shape): unknown {
  if (typeof shape === 'string') {
    return { string: 'x', number: 1, integer: 1, unsigned: 1, boolean: false, null: null, unknown: {} }[shape];
  }
  if (shape.array) return [];
  if (shape.map) return {};
  if (shape.nullable) return null;
  const definition = types[shape.ref!]!;
  if (definition.enum) return definition.enum[0];
  return Object.fromEntries(definition.fields!.filter((f) => !f.optional).map((f) => [f.name, sample(f.type)]));
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// Where `value` departs from `shape` (its path and why), or null where it fits: a member the core's
// record does not have counts, since the page would be tested on an answer the launcher never gives.
function misfit(value: unknown, shape: Shape, at: string): string | null {
  const fits = (ok: boolean, kind: string) => (ok ? null : `${at}: ${JSON.stringify(value)} is no ${kind}`);
  if (typeof shape === 'string') {
    switch (shape) {
      case 'string':
        return fits(typeof value === 'string', shape);
      case 'number':
        return fits(typeof value === 'number', shape);
      case 'integer':
        return fits(Number.isInteger(value), shape);
      case 'unsigned':
        return fits(Number.isInteger(value) && (value as number) >= 0, shape);
      case 'boolean':
        return fits(typeof value === 'boolean', shape);
      case 'null':
        return fits(value === null, shape);
      default:
        return fits(value !== undefined, 'value');
    }
  }
  if (shape.nullable) return value === null ? null : misfit(value, shape.nullable, at);
  if (shape.array) {
    if (!Array.isArray(value)) return fits(false, 'array');
    for (const [i, item] of value.entries()) {
      const found = misfit(item, shape.array, `${at}[${i}]`);
      if (found) return found;
    }
    return null;
  }
  if (shape.map) {
    if (!isObject(value)) return fits(false, 'object');
    for (const [key, item] of Object.entries(value)) {
      const found = misfit(item, shape.map, `${at}.${key}`);
      if (found) return found;
    }
    return null;
  }
  const definition = types[shape.ref!]!;
  if (definition.enum) return fits(definition.enum.includes(value as string), `${shape.ref} (${definition.enum.join(', ')})`);
  if (!isObject(value)) return fits(false, shape.ref!);
  const fields = definition.fields!;
  for (const key of Object.keys(value)) {
    if (!fields.some((f) => f.name === key)) return `${at}.${key}: not a member of ${shape.ref}`;
  }
  for (const field of fields) {
    if (!(field.name in value)) {
      if (field.optional) continue;
      return `${at}.${field.name}: missing from ${shape.ref}`;
    }
    const found = misfit(value[field.name], field.type, `${at}.${field.name}`);
    if (found) return found;
  }
  return null;
}

const argsOf = (command: NativeCommand) =>
  Object.fromEntries(command.args.filter((a) => !a.optional).map((a) => [a.name, sample(a.type)]));

// A launcher with nothing in it: no games, no log file, dialogs cancelled.
function emptyCore(): FakeCore {
  const core = new FakeCore();
  core.logPath = null;
  core.pickedFolder = null;
  core.savePath = null;
  return core;
}

describe('the fake core', () => {
  // Where the core answers every call (its handler has no refusal of its own), so does the fake: a
  // page tested against a fake that refuses would handle a failure the launcher never sends. What
  // the fake answers has the shape the core's answer has, member by member.
  it.each(Object.entries(commands))('answers %s as the core does', async (name, command) => {
    for (const core of [new FakeCore(), emptyCore()]) {
      if (!core.implements(name)) return;
      const answer = core.invoke(name, argsOf(command));
      if (command.rejects) {
        const settled = await answer.then(
          (value) => ({ value }),
          () => null,
        );
        if (settled) expect(misfit(settled.value, command.result, name)).toBeNull();
      } else {
        expect(misfit(await answer, command.result, name)).toBeNull();
      }
    }
  });

  it.each([
    ['a string for a number', 'x', 'number' as Shape],
    ['a fraction for an unsigned', 1.5, 'unsigned' as Shape],
    ['a negative unsigned', -1, 'unsigned' as Shape],
    ['null where none may be', null, { ref: 'InstallLocation' } as Shape],
    ['a name outside the enumeration', 'triple', { ref: 'AccountsPanelMode' } as Shape],
    ['a member the record lacks', { id: 'a', gameUid: 'g', name: 'n', order: 0, createdAt: 0, extra: 1 }, { ref: 'AccountGroup' } as Shape],
    ['a member missing', { id: 'a', gameUid: 'g', name: 'n', order: 0 }, { ref: 'AccountGroup' } as Shape],
    ['an item of the wrong kind', ['a', 2], { array: 'string' } as Shape],
  ])('holds an answer to its shape: %s is a misfit', (_, value, shape) => {
    expect(misfit(value, shape, 'answer')).not.toBeNull();
  });

  it('holds an answer to its shape: optional members may be absent, nullable ones null', () => {
    expect(misfit({ id: 'a', gameUid: 'g', name: 'n', order: 0, createdAt: 0 }, { ref: 'AccountGroup' }, 'answer')).toBeNull();
    expect(misfit(null, { nullable: { ref: 'AccountGroup' } }, 'answer')).toBeNull();
  });
});
