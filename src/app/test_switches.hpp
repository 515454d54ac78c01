#pragma once

// The launcher's test-only switches. Each takes the automation switch
// (KESTRO_LAUNCHER_TEST_AUTOMATION=1) together with a loopback remote inspector address
// (WEBKIT_INSPECTOR_SERVER), which nothing but a test sets: a session with both can already do
// whatever the page can.

#include <filesystem>
#include <optional>

namespace kestro::desktop {

// Whether WebKit's WebDriver may drive the page.
bool test_automation_requested();

// The folder that answers the save dialog instead of the user (KESTRO_LAUNCHER_TEST_SAVE_DIR, an
// absolute path), under test automation only: the file keeps the name the dialog offers.
std::optional<std::filesystem::path> test_save_folder();

// The folder that answers the folder dialog instead of the user (KESTRO_LAUNCHER_TEST_PICK_DIR, an
// absolute path), under test automation only.
std::optional<std::filesystem::path> test_picked_folder();

}  // namespace kestro::desktop
