// The core's network status record.
export interface NetworkStatus {
  isOnline: boolean;
  offlineModeEnabled: boolean;
  usingCachedData: boolean;
  lastCheckAt: number | null;
  lastErrorKind: string | null;
}
