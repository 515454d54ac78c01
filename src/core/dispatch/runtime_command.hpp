#pragma once

// Handlers written against the runtime alone (`Task<R> f(Runtime&, args...)`, callable from
// tests and other subsystems without an application) become command handlers through
// `on_app_runtime<&f>`: the same arguments, then the application, whose runtime is passed on.
//
//   table.add(task_command("get_settings", on_app_runtime<&get_settings>));

#include <utility>

#include "core/dispatch/app.hpp"

namespace kestro::dispatch {

namespace command_detail {

template <auto F, class Fn = decltype(F)>
struct OnAppRuntime;

template <auto F, class R, class... A>
struct OnAppRuntime<F, R (*)(Runtime&, A...)> {
  static R call(A... args, App& app) { return F(app.runtime(), std::move(args)...); }
};

}  // namespace command_detail

// Named as the function it stands for at the call sites, not as a constant.
template <auto F>
inline constexpr auto on_app_runtime = &command_detail::OnAppRuntime<F>::call;  // NOLINT(readability-identifier-naming)

}  // namespace kestro::dispatch
