#pragma once

// Where the build put what the tests start or read. Only build_paths.cpp sees the paths, so the
// other test files compile the same in every checkout and the compiler cache serves them.

namespace kestro::test {

const char* invoke_path();                // the kestro-invoke executable
const char* rpc_probe_path();             // the kestro-rpc-probe executable
const char* demo_network_path();          // the kestro-demo-network executable
const char* stand_in_game_path();         // the kestro-stand-in-game executable
const char* launcher_path();              // the kestro-launcher executable
const char* placeholder_launcher_path();  // the launcher built with the placeholder page
const char* test_key_launcher_path();     // the launcher that trusts the update test key
const char* late_tray_bus_path();         // the library that makes the tray library's bus late
const char* web_assets_dir();             // the folder embedded as the web UI
const char* artifacts_dir();              // where tests leave files for people to look at (screenshots)
const char* source_dir();                 // the checkout (scripts/, src/)

}  // namespace kestro::test
