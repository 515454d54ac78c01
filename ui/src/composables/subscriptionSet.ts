// The native-event subscriptions of one UI function's copy: a subscription that resolves after
// the copy was cleaned up is stopped at once, so a quick unmount leaves no listener behind.
import type { UnlistenFn } from '@/bridge';

export function subscriptionSet() {
  let stops: UnlistenFn[] = [];
  let stopped = false;
  return {
    open(): void {
      stopped = false;
    },
    // Answers whether the copy is still live, so that the caller stops subscribing when not.
    keep(stop: UnlistenFn): boolean {
      if (stopped) void stop().catch(() => {});
      else stops.push(stop);
      return !stopped;
    },
    close(): void {
      stopped = true;
      for (const stop of stops) void stop().catch(() => {});
      stops = [];
    },
  };
}
