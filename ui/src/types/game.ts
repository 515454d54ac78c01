// The records the core sends about games, kept unchanged by the page; the page adds the
// transfer statuses and the download information of its own.

import type { GameStatus, PersistedDownload } from '@/bridge/native-commands';

export type { GameStatus };

export interface DownloadProgress {
  progress: number;
  speed: number;
  downloaded: number;
  total: number;
  eta: number;
  retryCount?: number;
  lastError?: string;
  // The error's code and the server's status, which the page words in its language.
  lastErrorCode?: string;
  lastErrorStatus?: number;
}

// One entry of the core's download queue ("download_queue.json"): a download under way, paused,
// failed, or left by an earlier run.
export type { PersistedDownload };

export interface GraphicsSettings {
  preset: string;
  resolution: string;
  fullscreen: boolean;
  vsync: boolean;
}

export interface GameSettings {
  installPath?: string | null;
  platform?: string;
  customExecutable?: string | null;
  language?: string;
  autoUpdate?: boolean;
  autoConnectType?: number;
  graphics?: GraphicsSettings | null;
  accentColorOverride?: string | null;
  selectedServer?: string;
  [key: string]: unknown;
}

export interface GameNews {
  id: string;
  title: string;
  summary: string;
  url: string;
  // Left out by the core when the feed gives none.
  date?: string;
  imageUrl?: string;
}

export interface GameServerStatus {
  online: boolean;
  players: number;
  maintenance: boolean;
  serverType?: string;
}

export interface NewsCacheMetadata {
  lastFetched: number;
  isStale: boolean;
  ageSecs: number;
  itemCount: number;
}

export interface StatusCacheMetadata {
  lastFetched: number;
  isStale: boolean;
  ageSecs: number;
}

export interface ReleaseInfo {
  schemaVersion?: number;
  displayName?: string;
  news?: string;
  style?: { primaryColor?: string; lightenPrimaryColor?: string };
  type?: string;
  version?: string;
  [key: string]: unknown;
}

export interface Game {
  uid: string;
  gameId?: number;
  name: string;
  order?: number;
  version?: string;
  icon?: string;
  background?: string;
  logo?: string;
  accentColor?: string;
  authUrl?: string;
  configUrl?: string;
  isNew?: boolean;
  status: GameStatus;
  downloadInfo?: DownloadProgress | null;
  news?: GameNews[];
  serverStatus?: GameServerStatus | null;
  settings?: GameSettings;
  releaseInfo?: ReleaseInfo | null;
  installedVersion?: string;
  latestVersion?: string;
  preRelease?: boolean;
  assetsReady?: boolean;
  servers?: Record<string, { host: string; port: number }>;
  lastUpdated?: number;
  [key: string]: unknown;
}

export interface NewsWithCache {
  items: GameNews[];
  cache: NewsCacheMetadata | null;
  isFallback: boolean;
}

export interface StatusWithCache {
  status: GameServerStatus;
  cache: StatusCacheMetadata | null;
  isFallback: boolean;
}

// The page's own queue of downloads waiting for the running transfer to end.
export interface QueuedDownload {
  uid: string;
  mode: 'download' | 'update';
}

// Why the game list could not be loaded.
export interface GamesLoadError {
  title: string;
  message: string;
  details: string;
  source: string;
  timestamp: number;
}

export interface Account {
  id: string;
  gameUid?: string;
  isInUse?: boolean;
  lastUsedAt?: number;
  [key: string]: unknown;
}

export interface RunningInstance {
  instanceId: string;
  gameUid: string;
  accountId: string;
  pid?: number;
  thriftPort?: number;
  startedAt: number;
  connectionStatus?: string;
}

export interface BatchAccountResult {
  accountId: string;
  success: boolean;
  instance?: RunningInstance;
  error?: string | null;
}

export interface BatchLaunchProgress {
  gameUid: string;
  total: number;
  completed: number;
  succeeded: number;
  failed: number;
  results: BatchAccountResult[];
}

export interface BatchLaunchResult {
  gameUid?: string;
  total: number;
  succeeded: number;
  failed: number;
  results: BatchAccountResult[];
}

export interface VerifyProgress {
  mode: string;
  progress: number;
  filesVerified: number;
  totalFiles: number;
  bytesVerified: number;
  totalBytes: number;
  eta: number;
  currentFile: string;
  issuesFound: number;
}

export interface VerifyResult {
  gameUid: string;
  mode: 'quick' | 'deep';
  success: boolean;
  totalFiles: number;
  passed: number;
  failed: number;
  missing: number;
  hashMismatches: number;
  issues: unknown[];
  durationMs: number;
}

export type RepairProgress = Record<string, unknown>;
export type RepairResult = Record<string, unknown>;
