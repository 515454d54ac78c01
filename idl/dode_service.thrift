// The games' service: what a game started by the launcher calls on the standard RPC listener
// (strict binary protocol, unframed). The launcher answers with its own dispatcher; the code
// generated from this file serves the probe tool, the stand-in game and the tests.

namespace cpp kestro.dode

exception DodeError {
  1: i32 code,
  2: optional string details,
}

struct OverlayPosition {
  1: required i32 pos_x,
  2: required i32 pos_y,
  3: required i32 width,
  4: required i32 height,
}

service DodeService {
  string connect(1: string game_name, 2: string release_name, 3: i32 instance_id, 4: string hash)
      throws (1: DodeError error),
  string auth_getGameToken(1: string game_session, 2: i32 game_id) throws (1: DodeError error),
  string auth_getGameTokenWithWindowId(1: string game_session, 2: i32 game_id, 3: i32 window_id)
      throws (1: DodeError error),
  bool updater_isUpdateAvailable(1: string game_session) throws (1: DodeError error),
  string settings_get(1: string game_session, 2: string key) throws (1: DodeError error),
  void settings_set(1: string game_session, 2: string key, 3: string value) throws (1: DodeError error),
  string userInfo_get(1: string game_session) throws (1: DodeError error),
  void release_restartOnExit(1: string game_session),
  void release_exitAndRepair(1: string game_session),
  string dodeVersion_get(1: string game_session) throws (1: DodeError error),
  bool dodeMustUpdate_get(1: string game_session),
  void payArticle(1: OverlayPosition overlay_position, 2: i32 article_id),
}
