// The page's own settings record, in use only until the first fetch from the core replaces it.
import type { DashboardWidget, SettingsWire } from '@/types/settings';

export function defaultDashboardWidgets(): DashboardWidget[] {
  const widgets: [DashboardWidget['type'], DashboardWidget['size']][] = [
    ['hero', 'full'],
    ['badges', 'medium'],
    ['continue-playing', 'full'],
    ['stats', 'medium'],
    ['activity-graph', 'medium'],
    ['timeline', 'full'],
  ];
  return widgets.map(([type, size], order) => ({ id: type, type, order, visible: true, size }));
}

export function uiDefaultSettings(): SettingsWire {
  return {
    language: 'fr',
    startOnBoot: false,
    minimizeToTray: true,
    checkUpdatesOnStart: true,
    installPath: '',
    maxDownloadSpeed: null,
    concurrentDownloads: 4,
    maxDownloadCpuUsage: 100,
    bandwidthSchedule: { enabled: false, startHour: 22, endHour: 6, limitKbps: null },
    installLocations: [{ id: 'default', name: 'Default', path: '', isDefault: true }],
    closeOnLaunch: false,
    enableAnimations: true,
    reducedMotion: false,
    compactSidebar: false,
    compactPanels: false,
    preReleaseViewEnabled: true,
    highContrast: false,
    fontScale: 100,
    accountsPanelMode: 'single',
    accountsPreferences: { sortBy: 'lastUsed', sortAscending: false },
    debugMode: false,
    hardwareAcceleration: true,
    logFormat: 'text',
    logMaxSizeMb: 10,
    logMaxFiles: 5,
    offlineMode: false,
    libraryPreferences: { statusFilters: [], sortBy: 'lastUpdated', sortAscending: false, viewMode: 'large' },
    notificationPreferences: {
      onDownloadComplete: true,
      onUpdateAvailable: true,
      onGameLaunch: true,
      enableTrayNotifications: true,
    },
    telemetryPreferences: { enableUsageMetrics: false, enableCrashReports: false },
    quickActionsPreferences: { pinnedGames: [], actions: [], keyboardShortcutsEnabled: true, shortcuts: {} },
    dashboardWidgetPreferences: { layoutPreset: 'gaming', widgets: defaultDashboardWidgets(), editMode: false },
    themePersonalizationPreferences: {
      immersiveMode: false,
      autoExtractThemes: true,
      userProfile: { displayName: 'Player', avatarUrl: null, avatarBgColor: '#D4AF37' },
    },
    onboardingPreferences: {
      hasCompletedOnboarding: false,
      hasSeenWelcome: false,
      hasCompletedTour: false,
      currentTourStep: null,
      dismissedTips: [],
      showContextualTips: true,
      firstLaunchTimestamp: null,
      preferredGameVersions: [],
      preferredGameUids: [],
    },
    uiPreferences: {
      version: 1,
      library: {
        searchQuery: '',
        categoryFilter: 'all',
        showFilters: true,
        recentSearches: [],
        selectedPanelGameUid: null,
        dismissedEmptyState: false,
      },
      accounts: {
        searchQuery: '',
        statusFilter: 'ready',
        groupBy: 'status',
        density: 'compact',
        collapsedGroupsByGame: {},
        selectedAccountByGame: {},
        mainPanelViewByGameId: {},
      },
      gameView: { lastSubPanelByGame: {} },
      dashboard: { collapsedWidgets: [] },
      settings: { activeTab: 'general', collapsedSections: [] },
      sidebar: { isCollapsed: false },
      downloads: { queueOrder: [] },
    },
  };
}
