// Records the fake core's catalogue holds in the browser tests.

// A game as the core lists it: installed games have an install folder, the rest is empty.
export function gameRecord(uid, gameId, name, status, extra = {}) {
  return {
    uid,
    gameId,
    name,
    order: 1,
    version: '1.0',
    isNew: false,
    status,
    downloadInfo: null,
    news: [],
    serverStatus: null,
    settings: status === 'not-installed' ? {} : { installPath: `/games/${uid}` },
    releaseInfo: null,
    preRelease: false,
    assetsReady: true,
    servers: {},
    ...extra,
  };
}
