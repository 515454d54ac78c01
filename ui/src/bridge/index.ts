// The page's only road to the core: commands by name, native events, and asset URLs for local
// files, all through the shell's bridge object. The bridge neither retries nor times out.
import type { ArgsOf, CommandName, EventTargetRecord, ResultOf } from './commands';
import type { EventName, PayloadOf } from './events';
import type { EventHandler, KestroBridge, ListenOptions, UnlistenFn } from './types';

export type { CommandName, ArgsOf, ResultOf } from './commands';
export type * from './events';
export type { EventMessage, EventHandler, UnlistenFn } from './types';
// The codes the core sends beside a failure's text, named as the core's list names them: the page
// compares a code only with one of these, never with text of its own.
export { CODES, type Code } from './native-codes';

export const NO_BRIDGE = 'The bridge to the core is not available';

function bridge(): KestroBridge {
  const b = window.__KESTRO_BRIDGE__;
  if (!b) throw new Error(NO_BRIDGE);
  return b;
}

// A command without arguments may leave them out; it is sent an empty object.
type ArgsParam<C extends CommandName> = Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

export async function invoke<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): Promise<ResultOf<C>> {
  return (await bridge().invoke(cmd, args[0] ?? {})) as ResultOf<C>;
}

// Resolves once the shell has registered the subscription, to the function that stops it. Only the
// events of events.ts are heard; the handler gets the event's payload type, or the type its
// caller names for a view it checks itself (the core is another program: a payload is guarded
// before it is trusted).
export function listen<E extends EventName>(event: E, handler: EventHandler<PayloadOf<E>>, options?: ListenOptions): Promise<UnlistenFn>;
export function listen<T>(event: EventName, handler: EventHandler<T>, options?: ListenOptions): Promise<UnlistenFn>;
export function listen(event: EventName, handler: EventHandler<never>, options?: ListenOptions): Promise<UnlistenFn> {
  return bridge().event.listen(event, handler as EventHandler, options);
}

// Like listen; the subscription stops before the handler runs for the first message.
export function once<E extends EventName>(event: E, handler: EventHandler<PayloadOf<E>>, options?: ListenOptions): Promise<UnlistenFn>;
export function once<T>(event: EventName, handler: EventHandler<T>, options?: ListenOptions): Promise<UnlistenFn>;
export function once(event: EventName, handler: EventHandler<never>, options?: ListenOptions): Promise<UnlistenFn> {
  return bridge().event.once(event, handler as EventHandler, options);
}

export function unlisten(stop: UnlistenFn): Promise<void> {
  return stop();
}

export async function emit<E extends EventName>(event: E, payload?: PayloadOf<E>): Promise<void> {
  await bridge().event.emit(event, payload);
}

export async function emitTo<E extends EventName>(target: string | EventTargetRecord, event: E, payload?: PayloadOf<E>): Promise<void> {
  await bridge().event.emitTo(target, event, payload);
}

// The shell's asset URL for a local file path; only files inside the asset scope are served.
export function convertFileSrc(path: string, protocol = 'asset'): string {
  return bridge().convertFileSrc(path, protocol);
}

export function windowLabel(): string {
  return window.__KESTRO_BRIDGE__?.windowLabel ?? 'main';
}

// Opens an outside link (release notes, news) in the user's browser. Links leave the app only
// through the shell's open command, whose rule decides what may be opened; a refusal is logged
// and nothing else is tried.
export async function openExternal(url: string): Promise<void> {
  try {
    await invoke('plugin:shell|open', { path: url });
  } catch (error) {
    console.error('Failed to open link:', error);
  }
}

const KEPT_AS_IS = ['http://', 'https://', 'asset://', 'data:', 'blob:'];

// The URL the page can load for a picture field of a game record: web and in-page URLs stay,
// "file://" URLs (percent-encoded by the core) and plain paths become asset URLs.
export function displayUrl(value: string | null | undefined): string {
  if (!value) return '';
  if (KEPT_AS_IS.some((prefix) => value.startsWith(prefix))) return value;
  if (value.startsWith('file://')) return bridge().fileUrlToAssetUrl(value);
  return convertFileSrc(value);
}

// The kind of a coded rejection ({code, message}: the core answers one where the page acts on the
// failure's kind), else null. The page decides by the code, never by the words of the text.
export function errorCode(error: unknown): string | null {
  if (error && typeof error === 'object' && !(error instanceof Error)) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string' && code !== '') return code;
  }
  return null;
}

// The values a coded rejection carries beside its text ("variant" names which of its code's texts
// it is), else none.
export function errorParams(error: unknown): Record<string, string> {
  if (errorCode(error) === null) return {};
  const params = (error as { params?: unknown }).params;
  if (!params || typeof params !== 'object') return {};
  return Object.fromEntries(Object.entries(params).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

// The text of a rejection: an error object's message, else the value as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return typeof error === 'object' ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}
