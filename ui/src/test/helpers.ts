// Shared pieces of the unit tests: a fresh fake core on the page and components mounted with
// the application's plug-ins.
import { mount, type ComponentMountingOptions } from '@vue/test-utils';
import { createPinia, setActivePinia, type Pinia } from 'pinia';
import type { Component } from 'vue';
import { sample } from '@/bridge/fake/answerShapes';
import { FakeCore } from '@/bridge/fake/fakeCore';
import { ripple } from '@/directives/ripple';
import { i18n } from '@/i18n';
import type { PersistedDownload } from '@/types/game';

export function useFakeCore(): FakeCore {
  const core = new FakeCore();
  Object.defineProperty(window, '__KESTRO_BRIDGE__', { value: core.bridge(), configurable: true });
  return core;
}

// A record of the core's type `name` (as native-commands.json describes it), `extra` over its
// plainest value: an answer a test scripts on the fake core must be whole, as the core's are.
export function coreRecord<T = Record<string, unknown>>(name: string, extra: object = {}): T {
  return { ...(sample({ ref: name }) as object), ...extra } as T;
}

export function freshPinia(): Pinia {
  const pinia = createPinia();
  setActivePinia(pinia);
  return pinia;
}

// One entry of the core's download queue, paused, with `extra` over it.
export function persistedDownload(gameUid: string, extra: Partial<PersistedDownload> = {}): PersistedDownload {
  return {
    gameUid,
    installPath: `/games/${gameUid}`,
    platform: 'windows',
    version: '1.0',
    totalBytes: 200,
    downloadedBytes: 50,
    completedFragments: [],
    isPaused: true,
    maxSpeedBytes: null,
    retryCount: 0,
    lastError: null,
    startedAt: 1,
    updatedAt: 2,
    ...extra,
  };
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export function mountWithApp<C extends Component>(component: C, options: ComponentMountingOptions<C> = {}, pinia?: Pinia) {
  return mount(component, {
    ...options,
    attachTo: options.attachTo ?? document.body,
    global: {
      ...options.global,
      plugins: [pinia ?? freshPinia(), i18n, ...(options.global?.plugins ?? [])],
      directives: { ripple, ...options.global?.directives },
    },
  } as ComponentMountingOptions<C>);
}
