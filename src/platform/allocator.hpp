#pragma once

// How the C library's allocator of a long-running process gives memory back. The launcher runs
// for days, and each background refresh builds and sends megabytes of short-lived text (a list of
// thousands of games) on whichever threads of the runtime and the window take it: with one arena
// per thread, each arena keeps the largest such burst it ever served, and the process grows over
// its first dozens of refreshes to the sum of them. Two arenas serve the same work in less memory,
// reached from the first refreshes on, without slowing a refresh down.

namespace kestro::platform {

// Call first in main, before any thread starts. A MALLOC_ARENA_MAX set in the environment is the
// user's choice and is left as the allocator read it.
void keep_few_allocator_arenas() noexcept;

}  // namespace kestro::platform
