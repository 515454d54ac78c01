// The finished play sessions that "continue playing" lists: the newest of all games, or those of
// one game. A failed query answers an empty list.
import { invoke } from '@/bridge';

export interface PlaySession {
  id: string;
  gameUid: string;
  accountId: string | null;
  startedAt: number;
  endedAt?: number;
  durationSecs: number;
}

async function sessions(load: () => Promise<unknown>, failure: string): Promise<PlaySession[]> {
  try {
    const list = await load();
    return Array.isArray(list) ? (list as PlaySession[]) : [];
  } catch (error) {
    console.error(failure, error);
    return [];
  }
}

// Newest first, as the core answers them.
export function getRecentSessions(limit: number): Promise<PlaySession[]> {
  return sessions(() => invoke('get_recent_play_sessions', { limit }), 'Failed to fetch recent sessions:');
}

export function getSessionsForGame(gameUid: string): Promise<PlaySession[]> {
  return sessions(() => invoke('get_play_sessions_for_game', { gameUid }), 'Failed to fetch sessions for game:');
}
