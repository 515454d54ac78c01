import { expect, it } from 'vitest';
import { opensFailurePanel, readLaunchIssue } from './launchIssue';

const issue = (code: unknown, tip: unknown = 'Restart it') => JSON.stringify({ code, message: 'No answer', tip, suggestedAction: null });

it.each([
  [issue('RPC_HANDSHAKE_TIMEOUT'), 'RPC_HANDSHAKE_TIMEOUT', true],
  [new Error(issue('RPC_START_FAILED')), 'RPC_START_FAILED', true],
  [issue('GAME_NOT_INSTALLED'), 'GAME_NOT_INSTALLED', false],
  [{ code: 'RPC_START_FAILED', message: 'm', tip: 't' }, 'RPC_START_FAILED', true],
  ['Game executable not found', null, false],
  [issue('RPC_START_FAILED', null), null, false],
  [issue(7), null, false],
  [JSON.stringify('RPC_START_FAILED'), null, false],
  ['', null, false],
  [undefined, null, false],
])('%j reads as %s (panel %s)', (error, code, panel) => {
  const read = readLaunchIssue(error);
  expect(read?.code ?? null).toBe(code);
  expect(read !== null && opensFailurePanel(read)).toBe(panel);
});
