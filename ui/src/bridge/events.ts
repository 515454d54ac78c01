// Every event the page listens to, with the type of its payload. The native ones are the
// core's closed set of events; native-events.json lists their names for the tests of both sides,
// so the core and the page cannot drift apart. `listen` accepts only these names, so a misspelt
// event fails the type check instead of never firing.
import type { BatchAccountResult, DownloadProgress, Game, RepairProgress, RepairResult, VerifyProgress } from '@/types/game';

export interface DownloadCompletePayload {
  gameUid: string;
  installPath: string;
  success: boolean;
  // Left out on success: the core's English text, the failure's code and the server's status.
  error?: string;
  errorCode?: string;
  httpStatus?: number;
  // True on a success that needed nothing: the game's folder held the release already.
  upToDate?: boolean;
}

export interface BatchLaunchProgressPayload {
  gameUid: string;
  total: number;
  completed: number;
  succeeded: number;
  failed: number;
  // Left out of the first event of a batch.
  result?: BatchAccountResult | null;
}

export interface InstanceEventPayload {
  instanceId: string;
  gameUid: string;
  accountId: string;
}

export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  notes?: string | null;
  date?: string | null;
  downloadSize?: number | null;
}

export interface UpdateDownloadProgress {
  downloaded: number;
  total: number | null;
  progress: number;
}

export interface GameUpdateAvailablePayload {
  gameUid?: string;
  gameName: string;
  installedVersion: string;
  latestVersion: string;
  updateSizeDisplay: string;
  // The same size in bytes; absent when the releases could not be compared (or from an older core).
  updateSize?: number;
}

export interface NativeEvents {
  'games-loaded': Game[];
  'games-updated': Game[];
  // The records that changed since the list was last sent (such as games whose pictures came),
  // each taking the place of the page's record of that uid.
  'games-changed': Game[];
  // The error text of the failed first load.
  'games-error': string;
  'download-progress': { gameUid: string; progress: DownloadProgress };
  'download-complete': DownloadCompletePayload;
  'verify-progress': { gameUid: string; progress: VerifyProgress };
  'repair-progress': { gameUid: string; progress: RepairProgress };
  'repair-complete': { gameUid: string; result: RepairResult };
  'batch-launch-progress': BatchLaunchProgressPayload;
  'instance-exited': InstanceEventPayload;
  'instance-timeout': InstanceEventPayload;
  'update-checking': null;
  'update-available': UpdateInfo;
  'update-not-available': null;
  'update-downloading': null;
  'update-download-progress': UpdateDownloadProgress;
  'update-downloaded': null;
  'update-installing': null;
  // The error text.
  'update-error': string;
  // No browser could be opened for a sign-in, which waits for the user to open its address.
  'auth-browser-unavailable': { address: string };
  // An installed game is behind a new release (once per release and run of the core).
  'game-update-available': GameUpdateAvailablePayload;
  // A file the page handed over as a download was not saved where the player chose (a folder of
  // the launcher's own or a game's): the refusal, its code beside the core's text.
  'export-refused': { code: string; message: string };
}

export type Events = NativeEvents;
export type EventName = keyof Events;
export type NativeEventName = keyof NativeEvents;
export type PayloadOf<E extends EventName> = Events[E];

// The native names at run time, for the test that holds them to the core's list. A record of every
// key, so that a name added to NativeEvents and missing here (or the reverse) fails the type check.
const NATIVE: Record<NativeEventName, null> = {
  'games-loaded': null,
  'games-updated': null,
  'games-changed': null,
  'games-error': null,
  'download-progress': null,
  'download-complete': null,
  'verify-progress': null,
  'repair-progress': null,
  'repair-complete': null,
  'batch-launch-progress': null,
  'instance-exited': null,
  'instance-timeout': null,
  'update-checking': null,
  'update-available': null,
  'update-not-available': null,
  'update-downloading': null,
  'update-download-progress': null,
  'update-downloaded': null,
  'update-installing': null,
  'update-error': null,
  'auth-browser-unavailable': null,
  'game-update-available': null,
  'export-refused': null,
};

export const NATIVE_EVENT_NAMES = Object.keys(NATIVE) as NativeEventName[];
