/*
 * Returns paths that the build passes in as macros, each through a plain function. Callers get
 * pointers they do not own and must not free, and a changed path means recompiling this code
 * rather than its callers.
 */
#include "support/build_paths.hpp"

namespace kestro::test {

const char* invoke_path() { return KESTRO_INVOKE_PATH; }
const char* rpc_probe_path() { return KESTRO_RPC_PROBE_PATH; }
const char* demo_network_path() { return KESTRO_DEMO_NETWORK_PATH; }
const char* stand_in_game_path() { return KESTRO_STAND_IN_GAME_PATH; }
const char* launcher_path() { return KESTRO_LAUNCHER_PATH; }
const char* placeholder_launcher_path() { return KESTRO_PLACEHOLDER_LAUNCHER_PATH; }
const char* test_key_launcher_path() { return KESTRO_TEST_KEY_LAUNCHER_PATH; }
const char* late_tray_bus_path() { return KESTRO_LATE_TRAY_BUS_PATH; }
const char* web_assets_dir() { return KESTRO_WEB_ASSETS_DIR; }
const char* artifacts_dir() { return KESTRO_ARTIFACTS_DIR; }
const char* source_dir() { return KESTRO_SOURCE_DIR; }

}  // namespace kestro::test
