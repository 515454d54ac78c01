// What a failed launch says about itself: the core rejects `launch_game` with the JSON text of a
// launch issue; only a failed RPC start or handshake opens the failure panel.
import { CODES } from '@/bridge/native-codes';
import { hasMessage, t } from '@/i18n';
import { coreText } from '@/utils/coreText';

export interface LaunchIssue {
  code: string;
  message: string;
  tip: string;
  suggestedAction?: unknown;
  // What the message fills in; "variant" names which of a code's messages it is.
  params?: Record<string, string>;
}

const PANEL_CODES: ReadonlySet<string> = new Set([CODES.RPC_START_FAILED, CODES.RPC_HANDSHAKE_TIMEOUT]);

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function readLaunchIssue(error: unknown): LaunchIssue | null {
  if (error === null || error === undefined || error === '') return null;
  let value: unknown;
  if (typeof error === 'string') value = parse(error);
  else if (error instanceof Error) value = parse(error.message);
  else value = error;
  if (typeof value !== 'object' || value === null) return null;
  const { code, message, tip } = value as Record<string, unknown>;
  if (typeof code !== 'string' || typeof message !== 'string' || typeof tip !== 'string') return null;
  return value as LaunchIssue;
}

// The issue's headline and tip in the UI's language: the catalogue holds the texts of each code
// (of each variant, where a code has several), filled in from the issue's params; a code the page
// does not know keeps the core's words.
export function launchIssueText(issue: LaunchIssue): { message: string; tip: string } {
  const params = issue.params && typeof issue.params === 'object' ? issue.params : {};
  const key = `launchIssues.${issue.code}`;
  const variant = typeof params.variant === 'string' && params.variant !== '' ? `${key}.${params.variant}` : key;
  const pick = (name: 'message' | 'tip'): string | undefined =>
    [variant, key].map((k) => `${k}.${name}`).find((k) => hasMessage(k));
  const messageKey = pick('message');
  const tipKey = pick('tip');
  return {
    message: messageKey ? coreText(messageKey, issue.message, params) : issue.message,
    tip: tipKey ? t(tipKey, params) : issue.tip,
  };
}

export const opensFailurePanel = (issue: LaunchIssue): boolean => PANEL_CODES.has(issue.code);

// The game has no account to start with (never synced, or none on the backend): the player is sent
// to the accounts tab instead of being told so in the core's words.
export const needsAccounts = (issue: LaunchIssue | null): boolean => issue?.code === CODES.NO_ACCOUNTS;
