#pragma once

// The UI commands on the activity log: the type table, the queries, the counts and the exports.
// Every reading command waits for the start-up load first, so a starting launcher never answers
// the empty list that nothing would tell the page to ask for again.

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::activity {

void register_activity_commands(dispatch::CommandTable& table);

}  // namespace kestro::activity
