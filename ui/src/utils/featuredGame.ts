// Which game the dashboard's banner features, and in which colour.
import type { Game } from '@/types/game';

export const DEFAULT_ACCENT = '#D4AF37';

export interface FeaturedChoice {
  visibleGames: readonly Game[];
  installedGames: readonly Game[];
  sortedGames: readonly Game[];
  preferredGameUids: readonly string[];
  preferredGameVersions: readonly string[];
}

// The versions the welcome screen offers and the game family each stands for.
const VERSION_GAME_ID: Record<string, number> = { retro: 1, '2.0': 2 };

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

function candidates(choice: FeaturedChoice): Game[] {
  const { visibleGames, installedGames, preferredGameUids, preferredGameVersions } = choice;
  const named = preferredGameUids.flatMap((uid) => visibleGames.filter((g) => g.uid === uid).slice(0, 1));
  if (named.length > 0) return named;
  const ids = new Set(preferredGameVersions.map((v) => VERSION_GAME_ID[v]).filter((id) => id !== undefined));
  const preferred = installedGames.filter((g) => preferredGameUids.includes(g.uid) || ids.has(Number(g.gameId)));
  if (preferred.length > 0) return preferred;
  return [...installedGames];
}

export function featuredGame(choice: FeaturedChoice): Game | null {
  const list = candidates(choice);
  if (list.length === 0) return choice.sortedGames[0] ?? null;
  const place = (g: Game) => {
    const at = choice.preferredGameUids.indexOf(g.uid);
    return at < 0 ? Number.POSITIVE_INFINITY : at;
  };
  const installed = (g: Game) => (g.status !== 'not-installed' ? 0 : 1);
  const sorted = [...list].sort(
    (a, b) =>
      (b.lastUpdated ?? 0) - (a.lastUpdated ?? 0) ||
      place(a) - place(b) ||
      installed(a) - installed(b) ||
      byName.compare(a.name ?? '', b.name ?? ''),
  );
  return sorted[0] ?? null;
}

export function featuredAccent(game: Game | null): string {
  return game?.settings?.accentColorOverride || game?.releaseInfo?.style?.primaryColor || game?.accentColor || DEFAULT_ACCENT;
}
