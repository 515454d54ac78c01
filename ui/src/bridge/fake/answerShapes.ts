// native-commands.json is the core's description of its commands (written from its table): the
// arguments each reads, the answer it gives, and whether it can refuse a call of its own accord.
// The fake's answers, its own and those a test scripts, are held to the answer's shape, so that
// the page is never tested on an answer the launcher does not give.
import native from '../native-commands.json';

export type Shape = string | { array?: Shape; map?: Shape; nullable?: Shape; ref?: string };
export interface Member {
  name: string;
  type: Shape;
  optional: boolean;
}
interface Definition {
  fields?: Member[];
  enum?: string[];
}
export interface NativeCommand {
  args: Member[];
  result: Shape;
  rejects: boolean;
}
export const nativeCommands = native.commands as Record<string, NativeCommand>;
const types = native.types as Record<string, Definition>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// The plainest value of a shape: what a caller that follows the types may send.
export function sample(shape: Shape): unknown {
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

// Where `value` departs from `shape` (its path and why), or null where it fits: a member the core's
// record does not have counts, since the page would be tested on an answer the launcher never gives.
export function misfit(value: unknown, shape: Shape, at: string): string | null {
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
  // A member set to undefined is absent, as it is once the answer is sent.
  for (const key of Object.keys(value)) {
    if (value[key] !== undefined && !fields.some((f) => f.name === key)) return `${at}.${key}: not a member of ${shape.ref}`;
  }
  for (const field of fields) {
    if (value[field.name] === undefined) {
      if (field.optional) continue;
      return `${at}.${field.name}: missing from ${shape.ref}`;
    }
    const found = misfit(value[field.name], field.type, `${at}.${field.name}`);
    if (found) return found;
  }
  return null;
}

// Where an answer to `cmd` departs from the core's answer to it, or null where it fits.
export function answerMisfit(cmd: string, value: unknown): string | null {
  const command = nativeCommands[cmd];
  if (!command) return `${cmd}: the core has no such command`;
  return misfit(value, command.result, cmd);
}
