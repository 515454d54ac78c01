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
  // Where the core answers every call (its handler has no refusal of its own), so does the fake:
  // a page tested against a fake that refuses would handle a failure the launcher never sends.
  it.each(Object.entries(commands).filter(([, c]) => !c.rejects))('answers %s as the core does, never refusing', async (name, command) => {
    for (const core of [new FakeCore(), emptyCore()]) {
      if (!core.implements(name)) return;
      await expect(core.invoke(name, argsOf(command)), name).resolves.toBeDefined();
    }
  });
});
