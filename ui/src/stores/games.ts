// The games the core reported, as the page keeps them. The game list's own behaviour (loading,
// merging native events, downloads) is built on top of this store.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export interface GameSummary {
  uid: string;
  name: string;
  [key: string]: unknown;
}

export const useGamesStore = defineStore('games', () => {
  const games = ref<GameSummary[]>([]);

  function gameByUid(uid: string): GameSummary | undefined {
    return games.value.find((game) => game.uid === uid);
  }

  return { games, gameByUid };
});
