// The object the desktop shell puts on the page as `window.__KESTRO_BRIDGE__` (its script in the
// shell holds the contract). The fake core of the tests installs one of the same shape.
import type { EventTargetRecord } from './commands';

export interface EventMessage<T = unknown> {
  event: string;
  // The subscription's id.
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  // A window label; the page always uses the default (any target).
  target?: string | EventTargetRecord;
}

export interface KestroBridge {
  invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>;
  transformCallback(fn: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string, protocol?: string): string;
  // Turns a percent-encoded "file://" URL (as the core answers file paths) into an asset URL:
  // decoded once, then encoded once by convertFileSrc.
  fileUrlToAssetUrl(url: string, protocol?: string): string;
  windowLabel: string;
  event: {
    listen(event: string, handler: (message: EventMessage) => void, options?: ListenOptions): Promise<UnlistenFn>;
    once(event: string, handler: (message: EventMessage) => void, options?: ListenOptions): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown): Promise<unknown>;
    emitTo(target: string | EventTargetRecord, event: string, payload?: unknown): Promise<unknown>;
  };
}

declare global {
  interface Window {
    __KESTRO_BRIDGE__?: KestroBridge;
  }
}
