// A failed download or attempt in the page's language: the core sends its English text with a
// stable code and, where the server answered, its HTTP status.
import { codeTextKey, coreText } from '@/utils/coreText';

export interface DownloadFailure {
  lastError?: string | null;
  lastErrorCode?: string | null;
  lastErrorStatus?: number | null;
}

export function downloadErrorText(text: string, code?: string | null, status?: number | null): string {
  if (!code) return text;
  return coreText(codeTextKey(`downloadErrors.${code}`), text, { status });
}

// The error a game's download shows, or '' without one.
export function downloadFailureText(info: DownloadFailure | null | undefined): string {
  if (typeof info?.lastError !== 'string') return '';
  return downloadErrorText(info.lastError, info.lastErrorCode, info.lastErrorStatus);
}
