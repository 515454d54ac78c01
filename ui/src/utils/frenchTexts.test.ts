// The formatters that wrote English words into every page, in the French page: units of time,
// badge texts by id, activity descriptions and ages, the graph's rows and tooltip.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { lastUsedText } from '@/components/accounts/accountsLayout';
import { setLanguage } from '@/i18n';
import { describeEvent, eventAge, eventTypeInfo, shortDuration } from './activityFormat';
import { dayLabels, tooltipDetail } from './activityGraph';
import { badgeProgressText, badgeText } from './badges';
import { rejectionText } from './coreText';
import { downloadErrorText, downloadFailureText } from './downloadError';
import { launchIssueText } from './launchIssue';
import { formatPlayTime } from './playTime';
import { locationLabel } from './installPath';
import { formatCoreSize, formatPercent, formatRate, formatSize, formatTimeLeft } from './units';

beforeEach(() => setLanguage('fr'));
afterEach(() => setLanguage('fr'));

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);

describe('French texts', () => {
  it.each([
    ['play time of a day and more', () => formatPlayTime(90_061), '1 j 1 h 1 min'],
    ['no play time', () => formatPlayTime(0), '0 min'],
    ['a session of an hour and a half', () => shortDuration(5400), '1 h 30 min'],
    ['a remaining time on the game page', () => formatTimeLeft(61, 'gamePage'), '1 min 1 s'],
    ['a remaining time on the downloads view', () => formatTimeLeft(3660, 'downloads'), '1 h 1 min'],
    ['a remaining time on the dashboard', () => formatTimeLeft(45, 'dashboard'), '45 s'],
    // Sizes and rates with the French decimal separator and units; no English symbol is left.
    ['a size on the downloads view', () => formatSize(6.29e6, 'downloads'), '6,0 Mo'],
    ['a large size on the downloads view', () => formatSize(52 * 1024 ** 3, 'downloads'), '52,00 Go'],
    ['a folder size', () => formatSize(1610612736, 'folder'), '1,50 Go'],
    ['no folder size', () => formatSize(0, 'folder'), '0 o'],
    ['the space an install needs', () => formatSize(5 * 1024 ** 3, 'install'), '5,0 Go'],
    ['no free space', () => formatSize(0, 'install'), '0 o'],
    ['a size in the activity log', () => formatSize(1536, 'activity'), '1,5 Ko'],
    ['no transfer', () => formatRate(0, 'downloads'), '0 o/s'],
    ['a rate on the game page', () => formatRate(190 * 1024, 'gamePage'), '190,0 Ko/s'],
    ['a rate on the dashboard', () => formatRate(1_572_864, 'dashboard'), '1,5 Mo/s'],
    ['a percentage with a decimal', () => formatPercent(30.84), '30,8%'],
    ['the space an uninstall frees', () => formatCoreSize(6 * 1024 ** 2, '6.00 MB'), '6,00 Mo'],
    ['the built-in install location', () => locationLabel({ id: 'default', name: 'Default' }), 'Emplacement par défaut'],
    ['an install location the player named', () => locationLabel({ id: 'default', name: 'Disque' }), 'Disque'],
    ['streak progress', () => badgeProgressText({ id: 'streak_7', currentValue: 2, targetValue: 7 }), '2/7 jours'],
    ['hours progress', () => badgeProgressText({ id: 'hours_10', currentValue: 3, targetValue: 10 }), '3/10 h'],
    ['a known badge', () => badgeText({ id: 'streak_7', name: 'Week Warrior', description: 'x' }).name, 'Guerrier de la semaine'],
    ['a badge the page does not know', () => badgeText({ id: 'odd_1', name: 'Odd One', description: 'x' }).name, 'Odd One'],
    ['an event type', () => eventTypeInfo('launcher_started').label, 'Lanceur démarré'],
    ["the launcher's start", () => describeEvent({ id: '1', eventType: 'launcher_started', timestamp: 0, data: {} }), 'Lanceur démarré'],
    ['one repaired file', () => describeEvent({ id: '1', eventType: 'game_repaired', timestamp: 0, data: { filesCount: 1 } }), '1 fichier réparé'],
    ['three repaired files', () => describeEvent({ id: '1', eventType: 'game_repaired', timestamp: 0, data: { filesCount: 3 } }), '3 fichiers réparés'],
    ['an event of three minutes ago', () => eventAge(NOW / 1000 - 180, NOW), 'il y a 3 min'],
    ['an account used a minute ago', () => lastUsedText(NOW / 1000 - 60, NOW / 1000), 'il y a 1 min'],
    ['an account used two hours ago', () => lastUsedText(NOW / 1000 - 7200, NOW / 1000), 'il y a 2 h'],
    ['a day with one session', () => tooltipDetail({ date: '2026-06-15', totalSecs: 600, sessionCount: 1 }), '10 min de jeu (1 session)'],
    ['a day without play', () => tooltipDetail({ date: '2026-06-15', totalSecs: 0, sessionCount: 0 }), 'Aucune activité'],
    ['the graph rows', () => dayLabels('fr').join(','), ',lun.,,mer.,,ven.,'],
    ['a launch issue with fixed words', () => launchIssueText({ code: 'GAME_NOT_INSTALLED', message: 'Game is not installed', tip: 'x' }).message, "Le jeu n'est pas installé"],
    [
      'a launch issue the core fills in, from its params',
      () =>
        launchIssueText({ code: 'RPC_HANDSHAKE_TIMEOUT', message: 'RPC handshake timed out after 30 seconds for instance i1.', tip: 'x', params: { seconds: '30', instance: 'i1' } })
          .message,
      "L'échange RPC local n'a pas abouti en 30 secondes (instance i1).",
    ],
    [
      'a launch issue the core fills in, without its params (an older core), keeps the words of the core',
      () => launchIssueText({ code: 'RPC_HANDSHAKE_TIMEOUT', message: 'RPC handshake timed out after 30 seconds for instance i1.', tip: 'x' }).message,
      'RPC handshake timed out after 30 seconds for instance i1.',
    ],
    [
      'a launch issue whose core text holds a system error',
      () =>
        launchIssueText({ code: 'RPC_START_FAILED', message: 'Unable to start standard RPC server on port 7. Address in use', tip: 'x', params: { port: '7' } })
          .message,
      'Impossible de démarrer le serveur RPC local sur le port 7.',
    ],
    [
      'a busy game, by its variant',
      () => launchIssueText({ code: 'GAME_BUSY', message: 'Game download is paused', tip: 'x', params: { variant: 'paused' } }).tip,
      'Reprenez ou terminez le téléchargement avant de le lancer.',
    ],
    ['a download refused by its server', () => downloadErrorText('HTTP error: Invalid response: Status: 500 Internal Server Error', 'DOWNLOAD_HTTP_STATUS', 500), 'Le serveur de téléchargement a répondu par une erreur (HTTP 500).'],
    ['a retry cut by the network', () => downloadFailureText({ lastError: 'Retry 2/5: HTTP error: Request failed: x', lastErrorCode: 'DOWNLOAD_NETWORK' }), 'Le serveur de téléchargement est injoignable ou la connexion a été coupée.'],
    [
      'a refused move, by its code',
      () => rejectionText({ code: 'MOVE_SOURCE_CHANGED', message: "IO error: The game's folder changed while it was copied; nothing was moved" }),
      "Le dossier du jeu a changé pendant la copie : rien n'a été déplacé.",
    ],
    [
      'the last install location kept',
      () => rejectionText({ code: 'LOCATION_LAST', message: 'Cannot remove the last install location' }),
      "Le dernier emplacement d'installation ne peut pas être supprimé",
    ],
    // Refused for other work in the game's folder: the work the core names, not any other.
    [
      'an uninstall refused while the game runs',
      () => rejectionText({ code: 'UNINSTALL_GAME_IN_USE', message: 'IO error: Cannot uninstall tide while it is running', params: { variant: 'running' } }),
      "Le jeu est en cours d'exécution : fermez-le avant de le désinstaller.",
    ],
    [
      'an uninstall refused, from an older core that names no work',
      () => rejectionText({ code: 'UNINSTALL_GAME_IN_USE', message: 'IO error: Cannot uninstall tide while it is running' }),
      "Le jeu est en cours d'exécution, de téléchargement ou de réparation : il ne peut pas être désinstallé maintenant.",
    ],
    [
      'a move refused while the game downloads',
      () => rejectionText({ code: 'MOVE_GAME_IN_USE', message: 'IO error: Cannot move tide while it is downloading', params: { variant: 'downloading' } }),
      'Le jeu est en cours de téléchargement : attendez la fin du téléchargement avant de le déplacer.',
    ],
    [
      'a download start refused while the game is repaired',
      () => rejectionText({ code: 'DOWNLOAD_GAME_IN_USE', message: 'Cannot download tide while it is being repaired', params: { variant: 'repairing' } }),
      'Le jeu est en cours de réparation : attendez la fin de la réparation.',
    ],
    [
      'a download start refused while the game is moved',
      () => rejectionText({ code: 'DOWNLOAD_GAME_IN_USE', message: 'Cannot download tide while it is being moved', params: { variant: 'moving' } }),
      'Le jeu est en cours de déplacement : attendez la fin du déplacement.',
    ],
    [
      'a repair refused while the game runs',
      () => rejectionText({ code: 'DOWNLOAD_GAME_IN_USE', message: 'Cannot download tide while it is running', params: { variant: 'running' } }),
      "Le jeu est en cours d'exécution : fermez-le avant de le réparer.",
    ],
    [
      'a launch refused while the game is moved',
      () => launchIssueText({ code: 'GAME_BUSY', message: 'Game is being moved', tip: 'x', params: { variant: 'moving' } }).message,
      'Le jeu est en cours de déplacement',
    ],
    // One game per folder: the folder chosen for a download or a move is refused by its code.
    [
      "a download into another game's folder",
      () => rejectionText({ code: 'FOLDER_OF_ANOTHER_GAME', message: '/games/X is already the folder of Tide Runner' }),
      "Ce dossier est déjà celui d'un autre jeu : choisissez-en un autre.",
    ],
    [
      'a move into a folder that holds another game',
      () => rejectionText({ code: 'FOLDER_HOLDS_GAME', message: '/games holds the folder of Tide Runner' }),
      "Ce dossier contient le dossier d'un autre jeu : choisissez-en un autre.",
    ],
    [
      "an install location in a game's folder",
      () => rejectionText({ code: 'LOCATION_IN_GAME_FOLDER', message: "/games/Tide Runner/mods is a game's folder or lies inside the game folder /games/Tide Runner" }),
      "Le chemin ne doit ni être le dossier d'un jeu ni se trouver dans l'un d'eux",
    ],
    ['an export that could not write its file', () => rejectionText({ code: 'EXPORT_FAILED', message: 'Failed to write file: No space left on device' }), "Le fichier n'a pas pu être écrit."],
    ['a refusal without a code keeps the words of the core', () => rejectionText('Something new'), 'Something new'],
    ['a download failure with a code the page does not know', () => downloadErrorText('Something new', 'new-code'), 'Something new'],
    ['a download failure without a code (an older core)', () => downloadErrorText('HTTP error: x', undefined), 'HTTP error: x'],
    ['a code the page does not know', () => launchIssueText({ code: 'NEW_CODE', message: 'Something new', tip: 'Try again' }).tip, 'Try again'],
  ])('%s', (_, text, expected) => {
    expect(text()).toBe(expected);
  });

  it('the same texts stay word for word in the English page', () => {
    setLanguage('en');
    expect(formatPlayTime(90_061)).toBe('1d 1h 1m');
    expect(dayLabels('en').join(',')).toBe(',Mon,,Wed,,Fri,');
    expect(badgeText({ id: 'streak_7', name: 'Week Warrior', description: 'x' }).name).toBe('Week Warrior');
    expect(tooltipDetail({ date: '2026-06-15', totalSecs: 3660, sessionCount: 2 })).toBe('1h 1m played (2 sessions)');
    // The core's own texts, as it wrote them.
    const refused = 'HTTP error: Invalid response: Status: 500 Internal Server Error';
    expect(downloadErrorText(refused, 'DOWNLOAD_HTTP_STATUS', 500)).toBe(refused);
    const rpc = 'Unable to start standard RPC server on port 7. Address in use';
    expect(launchIssueText({ code: 'RPC_START_FAILED', message: rpc, tip: 'x', params: { port: '7' } }).message).toBe(rpc);
    const timeout = 'RPC handshake timed out after 30 seconds for instance i1.';
    expect(launchIssueText({ code: 'RPC_HANDSHAKE_TIMEOUT', message: timeout, tip: 'x', params: { seconds: '30', instance: 'i1' } }).message).toBe(timeout);
    const busy = { code: 'GAME_BUSY', message: 'Game download is paused', tip: 'Resume or complete the download before launching.', params: { variant: 'paused' } };
    expect(launchIssueText(busy)).toEqual({ message: busy.message, tip: busy.tip });
    const moved = { code: 'GAME_BUSY', message: 'Game is being moved', tip: 'Wait for the move to complete before launching.', params: { variant: 'moving' } };
    expect(launchIssueText(moved)).toEqual({ message: moved.message, tip: moved.tip });
    const inUse = 'Cannot download tide while it is being moved';
    expect(rejectionText({ code: 'DOWNLOAD_GAME_IN_USE', message: inUse, params: { variant: 'moving' } })).toBe(inUse);
    const taken = '/games/X is already the folder of Tide Runner';
    expect(rejectionText({ code: 'FOLDER_OF_ANOTHER_GAME', message: taken })).toBe(taken);
  });
});
