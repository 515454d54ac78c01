// The settings record as the core sends and accepts it (whole, every key present after a fetch).
import type { DashboardWidgetType, KeyboardShortcutConfig, QuickAction } from '@/bridge/native-commands';

export interface InstallLocation {
  id: string;
  name: string;
  path: string;
  isDefault: boolean;
}

// What the core found at start when the settings file could not be read: it runs on the
// defaults, and the file was kept aside under `keptAs` (null: it could not be moved).
export interface SettingsNotice {
  file: string;
  reason: string;
  keptAs: string | null;
  asideError: string | null;
}

export interface BandwidthSchedule {
  enabled: boolean;
  startHour: number;
  endHour: number;
  limitKbps: number | null;
}

export interface AccountsPreferences {
  sortBy: 'lastUsed' | 'name' | 'inUse' | 'pinned';
  sortAscending: boolean;
}

export type LibrarySortBy = 'alpha' | 'lastPlayed' | 'mostPlayed' | 'lastUpdated' | 'size';
export type LibraryStatusFilter = 'installed' | 'not-installed' | 'downloading' | 'paused';

export interface LibraryPreferences {
  statusFilters: LibraryStatusFilter[];
  sortBy: LibrarySortBy;
  sortAscending: boolean;
  // Missing (a record from an older launcher) reads as "large".
  viewMode?: 'large' | 'compact' | 'list';
}

export interface NotificationPreferences {
  onDownloadComplete: boolean;
  onUpdateAvailable: boolean;
  // Missing (a record from an older launcher) reads as true.
  onGameLaunch?: boolean;
  enableTrayNotifications: boolean;
}

export interface TelemetryPreferences {
  enableUsageMetrics: boolean;
  enableCrashReports: boolean;
}

export interface QuickActionsPreferences {
  pinnedGames: string[];
  actions: QuickAction[];
  keyboardShortcutsEnabled: boolean;
  shortcuts: Record<string, KeyboardShortcutConfig>;
}

export type WidgetType = DashboardWidgetType;

export interface DashboardWidget {
  id: string;
  type: WidgetType;
  order: number;
  visible: boolean;
  size: 'small' | 'medium' | 'large' | 'full';
  title?: string | null;
  settings?: Record<string, unknown> | null;
}

export interface DashboardWidgetPreferences {
  layoutPreset: 'gaming' | 'minimal' | 'pro' | 'custom';
  widgets: DashboardWidget[];
  editMode: boolean;
}

export interface UserProfile {
  displayName: string;
  avatarUrl: string | null;
  avatarBgColor: string;
}

export interface ThemePersonalizationPreferences {
  immersiveMode: boolean;
  autoExtractThemes: boolean;
  userProfile: UserProfile;
}

export type TourStep = 'welcome' | 'dashboard' | 'library' | 'game-details' | 'accounts' | 'settings' | 'complete';

export interface OnboardingPreferences {
  hasCompletedOnboarding: boolean;
  hasSeenWelcome: boolean;
  hasCompletedTour: boolean;
  currentTourStep: TourStep | null;
  dismissedTips: string[];
  showContextualTips: boolean;
  firstLaunchTimestamp: number | null;
  preferredGameVersions: string[];
  preferredGameUids: string[];
}

export interface UiPreferences {
  version: number;
  library: {
    searchQuery: string;
    categoryFilter: string;
    showFilters: boolean;
    recentSearches: string[];
    selectedPanelGameUid: string | null;
    dismissedEmptyState: boolean;
  };
  accounts: {
    searchQuery: string;
    statusFilter: string;
    groupBy: string;
    density: string;
    collapsedGroupsByGame: Record<string, string[]>;
    selectedAccountByGame: Record<string, string>;
    mainPanelViewByGameId: Record<string, string>;
  };
  gameView: { lastSubPanelByGame: Record<string, string> };
  dashboard: { collapsedWidgets: string[] };
  settings: { activeTab: string; collapsedSections: string[] };
  sidebar: { isCollapsed: boolean };
  downloads: { queueOrder: string[] };
}

export interface SettingsWire {
  language: string;
  startOnBoot: boolean;
  minimizeToTray: boolean;
  checkUpdatesOnStart: boolean;
  installPath: string;
  maxDownloadSpeed: number | null;
  concurrentDownloads: number;
  maxDownloadCpuUsage: number;
  bandwidthSchedule: BandwidthSchedule;
  installLocations: InstallLocation[];
  closeOnLaunch: boolean;
  // Absent from the page's own default record; present after the first fetch.
  maxConcurrentAccounts?: number;
  enableAnimations: boolean;
  reducedMotion: boolean;
  compactSidebar: boolean;
  compactPanels: boolean;
  preReleaseViewEnabled: boolean;
  highContrast: boolean;
  fontScale: number;
  accountsPanelMode: 'single' | 'split';
  accountsPreferences: AccountsPreferences;
  debugMode: boolean;
  hardwareAcceleration: boolean;
  logFormat: 'text' | 'json';
  logMaxSizeMb: number;
  logMaxFiles: number;
  offlineMode: boolean;
  libraryPreferences: LibraryPreferences;
  notificationPreferences: NotificationPreferences;
  telemetryPreferences: TelemetryPreferences;
  quickActionsPreferences: QuickActionsPreferences;
  dashboardWidgetPreferences: DashboardWidgetPreferences;
  themePersonalizationPreferences: ThemePersonalizationPreferences;
  onboardingPreferences: OnboardingPreferences;
  uiPreferences: UiPreferences;
}
