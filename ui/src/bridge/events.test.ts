import { describe, expect, it } from 'vitest';
import nativeEventNames from './native-events.json';
import { NATIVE_EVENT_NAMES } from './events';
import { listen } from './index';

describe('events', () => {
  // The core's test holds its closed set of events to the same file.
  it('the page knows exactly the events the core emits', () => {
    expect([...NATIVE_EVENT_NAMES].sort()).toEqual([...nativeEventNames].sort());
  });

  it('listen takes only known event names and types their payloads', () => {
    // Type checks only: never called.
    const typed = () => {
      // @ts-expect-error a misspelt event is no event of the core
      void listen('download-progres', () => {});
      void listen('download-progress', ({ payload }) => payload.progress.progress satisfies number);
      // @ts-expect-error the payload of games-error is its text
      void listen('games-error', ({ payload }) => payload satisfies number);
    };
    expect(typed).toBeTypeOf('function');
  });
});
