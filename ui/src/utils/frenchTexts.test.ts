// The formatters that wrote English words into every page, in the French page: units of time,
// badge texts by id, activity descriptions and ages, the graph's rows and tooltip.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { lastUsedText } from '@/components/accounts/accountsLayout';
import { setLanguage } from '@/i18n';
import { describeEvent, eventAge, eventTypeInfo, shortDuration } from './activityFormat';
import { dayLabels, tooltipDetail } from './activityGraph';
import { badgeProgressText, badgeText } from './badges';
import { launchIssueText } from './launchIssue';
import { formatPlayTime } from './playTime';
import { formatTimeLeft } from './units';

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
    ['streak progress', () => badgeProgressText({ id: 'streak_7', currentValue: 2, targetValue: 7 }), '2/7 jours'],
    ['hours progress', () => badgeProgressText({ id: 'hours_10', currentValue: 3, targetValue: 10 }), '3/10 h'],
    ['a known badge', () => badgeText({ id: 'streak_7', name: 'Week Warrior', description: 'x' }).name, 'Guerrier de la semaine'],
    ['a badge the page does not know', () => badgeText({ id: 'odd_1', name: 'Odd One', description: 'x' }).name, 'Odd One'],
    ['an event type', () => eventTypeInfo('launcher_started').label, 'Launcher démarré'],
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
      'a launch issue that names its instance keeps the words of the core',
      () => launchIssueText({ code: 'RPC_HANDSHAKE_TIMEOUT', message: 'RPC handshake timed out after 30 seconds for instance i1.', tip: 'x' }).message,
      'RPC handshake timed out after 30 seconds for instance i1.',
    ],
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
  });
});
