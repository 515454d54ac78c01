#pragma once

// Crossing to the GTK main thread. Every hop goes through the default main context with a heap
// closure and a destroy notify, so a closure that never runs is still freed.

#include <functional>

namespace kestro::desktop {

bool on_main_thread() noexcept;
// Runs `fn` on the main thread: at once when called there, else queued to the main loop in
// call order.
void run_on_main(std::function<void()> fn);
// Always queued, even from the main thread (work that must not run inside the current signal).
void post_to_main(std::function<void()> fn);

}  // namespace kestro::desktop
