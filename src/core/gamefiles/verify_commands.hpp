#pragma once

// The verify commands: verify_game, verify_game_quick and verify_game_deep start a verification
// and answer its result when it ends; cancel_verify, get_verify_progress and is_verifying read or
// flag a running one.

#include <string>
#include <string_view>

#include "core/dispatch/rejection.hpp"
#include "core/gamefiles/verifier.hpp"
#include "core/settings/settings.hpp"

namespace kestro::dispatch {
class App;
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {

// The body of the three starting commands: the install path is checked against the install
// roots of the settings (the defaults when they cannot be read), then verified as given. A
// refusal carries the code the UI says it by: "VERIFY_PATH_REFUSED", or VerifyError::code().
Task<Expected<VerifyResult, dispatch::Rejection>> run_verify_command(dispatch::App& app, VerifierState& verifier,
                                                                     std::string game_uid, std::string install_path,
                                                                     VerifyMode mode);

// The install path checked against the install roots of `settings` (read afresh by the caller, as
// catalog::load_settings_for reads them): those settings, or the guard's text when it is refused.
Task<Expected<settings::Settings, std::string>> check_install_path_for(Runtime& rt, const std::string& install_path,
                                                                       settings::Settings settings);

// A sink that sends each figure to the UI as verify-progress of the game.
VerifyProgressSink verify_progress_to_ui(dispatch::App& app, std::string game_uid);

void register_verify_commands(dispatch::CommandTable& table);

}  // namespace kestro::gamefiles
