// The first start's welcome screen and the contextual tips, each shown once. What must outlive
// a restart lives in `onboardingPreferences` of the settings record.
import { computed, ref, watch } from 'vue';
import { t } from '@/i18n';
import { useSettingsStore } from '@/stores/settings';
import { uiDefaultSettings } from '@/stores/settingsDefaults';
import type { Game } from '@/types/game';
import type { OnboardingPreferences } from '@/types/settings';

export type WelcomeStep = 'version' | 'games';

export interface TipRecord {
  id: string;
  target: string;
  position: 'top' | 'bottom' | 'left' | 'right';
  // In the UI's language, read when shown.
  readonly title: string;
  readonly content: string;
}

function tip(id: string, target: string, position: TipRecord['position']): TipRecord {
  return {
    id,
    target,
    position,
    get title() {
      return t(`tips.${id}.title`);
    },
    get content() {
      return t(`tips.${id}.content`);
    },
  };
}

export const ONBOARDING_TIPS: readonly TipRecord[] = [
  tip('dashboard-customize', 'edit-mode-toggle', 'left'),
  tip('game-quick-launch', 'quick-launch-button', 'bottom'),
];

// The versions offered on the welcome screen and the game family each stands for.
export const GAME_VERSIONS = [
  { id: 'retro', labelKey: 'library.categoryRetro', descriptionKey: 'onboarding.welcome.retroDescription', gameId: 1 },
  { id: '2.0', labelKey: 'library.categoryStandard', descriptionKey: 'onboarding.welcome.standardDescription', gameId: 2 },
] as const;

// The games the welcome screen offers: no pre-release game; with versions chosen, only theirs.
export function welcomeGames(games: readonly Game[], versions: readonly string[]): Game[] {
  const ids = GAME_VERSIONS.filter((v) => versions.includes(v.id)).map((v) => v.gameId as number);
  return games.filter((g) => g.preRelease !== true && (versions.length === 0 || ids.includes(Number(g.gameId))));
}

export function useOnboarding() {
  const store = useSettingsStore();
  const showWelcomeScreen = ref(false);
  const welcomeStep = ref<WelcomeStep>('version');
  const activeTip = ref<TipRecord | null>(null);
  // Whether the welcome screen shows at this start is decided once the settings are known; no tip
  // is chosen before, so none is put under a welcome screen about to open.
  const welcomeDecided = ref(false);

  const prefs = computed<OnboardingPreferences>(
    () => store.settings.onboardingPreferences ?? uiDefaultSettings().onboardingPreferences,
  );
  const settingsReady = () => store.hasLoaded && !store.isLoading;

  // Resolves once the stored record is known; never when the settings do not load.
  function waitForSettings(): Promise<void> {
    if (settingsReady()) return Promise.resolve();
    return new Promise((resolve) => {
      const stop = watch(settingsReady, (ready) => {
        if (!ready) return;
        stop();
        resolve();
      });
    });
  }

  // A failed save leaves the change in the page's copy; the screens carry on.
  async function save(changes: Partial<OnboardingPreferences>): Promise<void> {
    try {
      await store.updateSettings({ onboardingPreferences: { ...prefs.value, ...changes } });
    } catch (error) {
      console.error('Failed to save onboarding preferences:', error);
    }
  }

  async function checkAndShowWelcome(): Promise<void> {
    await waitForSettings();
    if (prefs.value.hasCompletedOnboarding || prefs.value.hasSeenWelcome) {
      welcomeDecided.value = true;
      return;
    }
    const changes: Partial<OnboardingPreferences> = { hasSeenWelcome: true };
    if (prefs.value.firstLaunchTimestamp === null || prefs.value.firstLaunchTimestamp === undefined) {
      changes.firstLaunchTimestamp = Date.now();
    }
    showWelcomeScreen.value = true;
    activeTip.value = null;
    welcomeStep.value = 'version';
    welcomeDecided.value = true;
    await save(changes);
  }

  async function chooseTip(): Promise<void> {
    await waitForSettings();
    if (!welcomeDecided.value || showWelcomeScreen.value) return;
    if (!prefs.value.showContextualTips) {
      activeTip.value = null;
      return;
    }
    if (activeTip.value === null) {
      const dismissed = prefs.value.dismissedTips ?? [];
      activeTip.value = ONBOARDING_TIPS.find((tip) => !dismissed.includes(tip.id)) ?? null;
    }
  }

  watch(
    () => store.hasLoaded,
    (loaded) => loaded && void chooseTip(),
    { immediate: true },
  );
  watch(
    () => prefs.value.showContextualTips,
    (show) => {
      if (show) void chooseTip();
      else activeTip.value = null;
    },
  );
  watch(showWelcomeScreen, (shown) => !shown && void chooseTip());
  watch(welcomeDecided, (decided) => decided && void chooseTip());

  async function finishWelcome(): Promise<void> {
    await save({ hasCompletedOnboarding: true, hasSeenWelcome: true });
    showWelcomeScreen.value = false;
  }

  async function markTipSeen(id: string): Promise<void> {
    const dismissed = prefs.value.dismissedTips ?? [];
    if (!id || dismissed.includes(id)) return;
    await save({ dismissedTips: [...dismissed, id] });
  }

  async function dismissTip(id: string): Promise<void> {
    await markTipSeen(id);
    if (activeTip.value?.id === id) activeTip.value = null;
  }

  return {
    showWelcomeScreen,
    welcomeStep,
    activeTip,
    preferredGameVersions: computed(() => prefs.value.preferredGameVersions ?? []),
    preferredGameUids: computed(() => prefs.value.preferredGameUids ?? []),
    checkAndShowWelcome,
    goToWelcomeStep: (step: WelcomeStep) => void (welcomeStep.value = step),
    updatePreferredGameVersions: (list: string[]) => save({ preferredGameVersions: [...list] }),
    updatePreferredGameUids: (list: string[]) => save({ preferredGameUids: [...list] }),
    completeWelcome: finishWelcome,
    skipWelcome: finishWelcome,
    markTipSeen,
    dismissTip,
  };
}
