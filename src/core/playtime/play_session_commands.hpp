#pragma once

// The UI commands on the play sessions: recording one, the lists, the statistics, the daily graph
// and the badges. Every command waits for the start-up load first; the figures are computed from
// one reading of the clock, under one read lock.

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::playtime {

void register_play_session_commands(dispatch::CommandTable& table);

}  // namespace kestro::playtime
