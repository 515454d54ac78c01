// What a failed launch says about itself: the core rejects `launch_game` with the JSON text of a
// launch issue; only a failed RPC start or handshake opens the failure panel.
import { hasMessage, t } from '@/i18n';

export interface LaunchIssue {
  code: string;
  message: string;
  tip: string;
  suggestedAction?: unknown;
}

const PANEL_CODES: ReadonlySet<string> = new Set(['RPC_START_FAILED', 'RPC_HANDSHAKE_TIMEOUT']);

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
// whose words are fixed; a text the core fills in (a port, an account, a game) keeps its words.
export function launchIssueText(issue: LaunchIssue): { message: string; tip: string } {
  const key = `launchIssues.${issue.code}`;
  return {
    message: hasMessage(`${key}.message`) ? t(`${key}.message`) : issue.message,
    tip: hasMessage(`${key}.tip`) ? t(`${key}.tip`) : issue.tip,
  };
}

export const opensFailurePanel = (issue: LaunchIssue): boolean => PANEL_CODES.has(issue.code);

// The game has no account to start with (never synced, or none on the backend): the player is sent
// to the accounts tab instead of being told so in the core's words.
export const needsAccounts = (issue: LaunchIssue | null): boolean => issue?.code === 'NO_ACCOUNTS';
