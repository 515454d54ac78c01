#pragma once

// The commands of the diagnostics: log access and export, the diagnostic bundle, the
// configuration export, the signing report and the presence record.

#include "core/dispatch/command.hpp"

namespace kestro::diagnostics {

void register_diagnostics_commands(dispatch::CommandTable& table);
void register_signing_commands(dispatch::CommandTable& table);
void register_presence_commands(dispatch::CommandTable& table);

}  // namespace kestro::diagnostics
