// What a failed launch says about itself: the core rejects `launch_game` with the JSON text of a
// launch issue; only a failed RPC start or handshake opens the failure panel.
import { errorCode, errorParams, errorText } from '@/bridge';
import { CODES } from '@/bridge/native-codes';
import { hasMessage, t } from '@/i18n';
import { coreText, rejectionText } from '@/utils/coreText';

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

// The catalogue's key of a launch issue's headline or tip (of its variant, where its code has
// several), or none for a code the page does not know.
function issueKey(code: string, params: Record<string, string>, name: 'message' | 'tip'): string | undefined {
  const key = `launchIssues.${code}`;
  const variant = typeof params.variant === 'string' && params.variant !== '' ? `${key}.${params.variant}` : key;
  return [variant, key].map((k) => `${k}.${name}`).find((k) => hasMessage(k));
}

// The issue's headline and tip in the UI's language: the catalogue holds the texts of each code
// (of each variant, where a code has several), filled in from the issue's params; a code the page
// does not know keeps the core's words.
export function launchIssueText(issue: LaunchIssue): { message: string; tip: string } {
  const params = issue.params && typeof issue.params === 'object' ? issue.params : {};
  const messageKey = issueKey(issue.code, params, 'message');
  const tipKey = issueKey(issue.code, params, 'tip');
  return {
    message: messageKey ? coreText(messageKey, issue.message, params) : issue.message,
    tip: tipKey ? t(tipKey, params) : issue.tip,
  };
}

// Any refusal of a launch in the page's language, the one way the page words them: a launch issue
// (a single launch's), a refusal whose code is a launch issue's (a batch refused by a game-level
// check: its text names the check as the logs do), or another coded refusal (a batch without a
// launchable account, an unknown game). Only a failure without a code keeps the core's words.
export function launchRefusalText(error: unknown): string {
  const issue = readLaunchIssue(error);
  if (issue) return launchIssueText(issue).message;
  const code = errorCode(error);
  const params = errorParams(error);
  if (code !== null && issueKey(code, params, 'message') !== undefined) {
    return launchIssueText({ code, message: errorText(error), tip: '', params }).message;
  }
  return rejectionText(error);
}

export const opensFailurePanel = (issue: LaunchIssue): boolean => PANEL_CODES.has(issue.code);

// The game has no account to start with (never synced, or none on the backend): the player is sent
// to the accounts tab instead of being told so in the core's words.
export const needsAccounts = (issue: LaunchIssue | null): boolean => issue?.code === CODES.NO_ACCOUNTS;
