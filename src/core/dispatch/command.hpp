#pragma once

// Commands of the web UI: the table that maps each command name to its handler, and the
// decoding of a call's arguments for it (the call and its answer: core/shell/call.hpp).
//
// Writing a command
// -----------------
// A handler is an ordinary function. Its parameters are, in any order:
//   - argument parameters: any type the JSON kit reads (text, bool, integers, lists, records,
//     nlohmann::json); std::optional<T> makes the argument optional (absent or null: none);
//   - managed states: `SomeState&` (a type registered with the application, see
//     state_registry.hpp);
//   - shell parameters: `dispatch::App&` (the application handle) and
//     `const shell::CallingWindow&`.
// It answers a value the JSON kit writes (written as compact JSON in declaration order), nothing
// (void: JSON null), or an Expected<T, E> whose error E is a std::string (the usual error text)
// or any record the kit writes (a structured rejection). A task command's handler may also be a
// coroutine returning Task<...> of any of these.
//
// The row names the command and gives, in the order of the handler's parameters, the camelCase
// key of every argument (`arg`) and the field name of every managed state (`state`); shell
// parameters need no entry. Each subsystem adds its rows in one registration function, listed
// once in core/app/command_list.cpp:
//
//   Task<Expected<void, std::string>> rename_account_group(std::string group_id, std::string name,
//                                                          AccountsState& state) {
//     ...
//     if (!found) co_return unexpected(fmt::format("Group not found: {}", group_id));
//     co_return Expected<void, std::string>{};
//   }
//
//   void register_account_commands(dispatch::CommandTable& table) {
//     table.add(dispatch::task_command("rename_account_group", &rename_account_group,
//                                      dispatch::arg("groupId"), dispatch::arg("name"),
//                                      dispatch::state("state")));
//   }
//
// A structured rejection is an Expected whose error is a record, e.g.
// Expected<LaunchResult, LaunchIssue>: the UI receives the record's JSON as the rejection.
// The page's types of every command's arguments and answer are written from these same types
// (command_shapes.hpp), so a handler's signature is the whole of a command's contract.
// test::AppHarness (tests/support/app_harness.hpp) calls commands by name in tests.
//
// The dispatcher decodes the arguments and finds the states before the handler runs and answers
// the call itself when one of them fails; an exception that escapes a handler is logged at ERROR
// and answered with an error text. Every call is answered exactly once.
//
// Names and keys are string literals: the table keeps views of them.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dispatch/state_registry.hpp"
#include "core/json/json.hpp"
#include "core/json/shape.hpp"
#include "core/runtime/task.hpp"
#include "core/shell/call.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {

class App;

enum class CommandMode : std::uint8_t { Inline, Task };

// A handler's value of type T already written as compact JSON, answered as it stands: for a large
// value whose text the handler keeps between calls rather than have it written anew for each
// answer. T is what the page is told the answer is.
template <class T>
struct WrittenJson {
  std::string text;
};

// "inline" or "task".
std::string_view command_mode_name(CommandMode mode) noexcept;

// Entries of a command row for the handler's parameters (see the top of this file).
struct ArgKey {
  std::string_view key;
};
struct StateField {
  std::string_view field;
};
constexpr ArgKey arg(std::string_view key) noexcept { return {key}; }
constexpr StateField state(std::string_view field) noexcept { return {field}; }

struct Command;

// What the dispatcher calls; made by task_command / inline_command.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Decodes, runs the handler and answers, on the runtime.
  virtual Task<void> run_task(App& app, const StateRegistry& states, const Command& row,
                              shell::CommandCall call) const = 0;
  // The same, at once on the calling thread.
  virtual void run_inline(App& app, const StateRegistry& states, const Command& row, shell::CommandCall call) const = 0;
  // What the page sends and gets (json/shape.hpp): {"args": [{"name", "type", "optional"}, ...],
  // "result": SHAPE, "rejects": whether the handler can answer an error of its own, and then
  // "rejection": its shape}.
  virtual nlohmann::json describe(json::ShapeBook& book) const = 0;
};

struct Command {
  std::string_view name;
  CommandMode mode = CommandMode::Task;
  std::vector<std::string_view> arg_keys;
  std::shared_ptr<const CommandHandler> handler;
};

// The fixed table of commands, filled once at start by the registration functions.
class CommandTable {
 public:
  // Throws std::logic_error when the name is already in the table.
  void add(Command command);
  // Exact, byte-for-byte match.
  const Command* find(std::string_view name) const noexcept;
  // In the order they were added.
  const std::deque<Command>& rows() const noexcept { return rows_; }

 private:
  std::deque<Command> rows_;  // rows never move, so the index may point at them
  std::unordered_map<std::string_view, const Command*> index_;
};

namespace command_detail {

template <class... T>
struct List {};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = List<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class T>
struct TaskValue {
  static constexpr bool is_task = false;
};
template <class T>
struct TaskValue<asio::awaitable<T>> {
  static constexpr bool is_task = true;
  using type = T;
};

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<Expected<V, E>> : std::true_type {};

enum class Kind : std::uint8_t { Arg, State, App, Window };

template <class P>
constexpr Kind kind_of() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, App>) {
    return Kind::App;
  } else if constexpr (std::is_same_v<D, shell::CallingWindow>) {
    return Kind::Window;
  } else if constexpr (ManagedState<D>) {
    return Kind::State;
  } else {
    return Kind::Arg;
  }
}

template <class P, Kind K = kind_of<P>()>
struct Slot;
template <class P>
struct Slot<P, Kind::Arg> {
  static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                "an argument parameter is taken by value or by const reference");
  using Value = std::remove_cvref_t<P>;
  std::optional<Value> value;
  Value&& take() { return std::move(*value); }
};
template <class P>
struct Slot<P, Kind::State> {
  static_assert(std::is_lvalue_reference_v<P>, "a managed state is taken by reference");
  using Value = std::remove_cvref_t<P>;
  Value* object = nullptr;
  Value& take() { return *object; }
};
template <class P>
struct Slot<P, Kind::App> {
  static_assert(std::is_lvalue_reference_v<P>, "the application is taken by reference");
  App* app = nullptr;
  App& take() { return *app; }
};
template <class P>
struct Slot<P, Kind::Window> {
  const shell::CallingWindow* window = nullptr;
  const shell::CallingWindow& take() { return *window; }
};

// The argument object of one call, parsed once.
class ArgSource {
 public:
  explicit ArgSource(const shell::Payload& payload);
  ArgSource(const ArgSource&) = delete;
  ArgSource& operator=(const ArgSource&) = delete;

  enum class Lookup : std::uint8_t { Found, Missing, Failed };
  // Finds the member `key`. Missing or Failed leave the cause of the failure in `cause`.
  Lookup lookup(std::string_view command, std::string_view key, const nlohmann::json*& member,
                std::string& cause) const;

 private:
  const nlohmann::json* object_ = nullptr;
  nlohmann::json parsed_;
  bool bytes_ = false;
  std::string parse_error_;
};

struct BindContext {
  App& app;
  const StateRegistry& states;
  std::string_view command;
  const shell::CallingWindow& window;
  const ArgSource& args;
  std::string error;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string state_not_managed(std::string_view field, std::string_view command);
// Logs the escaped exception like any escaped task and gives the call's rejection.
shell::Answer escaped(std::string_view command, std::exception_ptr error);

template <class V>
bool decode_arg(BindContext& ctx, std::string_view key, std::optional<V>& out) {
  const nlohmann::json* member = nullptr;
  std::string cause;
  switch (ctx.args.lookup(ctx.command, key, member, cause)) {
    case ArgSource::Lookup::Missing:
      if constexpr (json::is_optional_v<V>) {
        out.emplace();
        return true;
      }
      break;
    case ArgSource::Lookup::Failed:
      break;
    case ArgSource::Lookup::Found:
      try {
        out.emplace(json::read_value<V>(*member));
        return true;
      } catch (const std::exception& e) {
        cause = e.what();
      }
      break;
  }
  ctx.error = invalid_args(key, ctx.command, cause);
  return false;
}

template <class T>
struct IsWrittenJson : std::false_type {};
template <class T>
struct IsWrittenJson<WrittenJson<T>> : std::true_type {
  using type = T;
};

template <class T>
std::string encode(T&& value) {
  if constexpr (IsWrittenJson<std::remove_cvref_t<T>>::value) {
    return std::forward<T>(value).text;
  } else {
    return json::to_compact<std::remove_cvref_t<T>>(value);
  }
}

template <class R>
shell::Answer answer_of(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsExpected<D>::value) {
    if (result.has_value()) {
      if constexpr (std::is_void_v<typename D::value_type>) {
        return shell::Answer::resolve("null");
      } else {
        return shell::Answer::resolve(encode(*std::forward<R>(result)));
      }
    }
    return shell::Answer::reject(encode(result.error()));
  } else {
    return shell::Answer::resolve(encode(std::forward<R>(result)));
  }
}

template <class V>
nlohmann::json answer_shape(json::ShapeBook& book) {
  if constexpr (std::is_void_v<V>) {
    return "null";
  } else if constexpr (IsWrittenJson<V>::value) {
    return json::shape_of<typename IsWrittenJson<V>::type>(book, json::Flow::Write);
  } else {
    return json::shape_of<V>(book, json::Flow::Write);
  }
}

// The answer of a handler whose value is R (a coroutine's once it ended).
template <class R>
void describe_answer(json::ShapeBook& book, nlohmann::json& out) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsExpected<D>::value) {
    out["result"] = answer_shape<typename D::value_type>(book);
    out["rejects"] = true;
    if constexpr (std::is_same_v<typename D::error_type, std::string>) {
      out["rejection"] = "string";
    } else {
      out["rejection"] = json::shape_of<typename D::error_type>(book, json::Flow::Write);
    }
  } else {
    out["result"] = answer_shape<D>(book);
    out["rejects"] = false;
  }
}

template <class F, class Params, class... Ds>
class BoundHandler;

template <class F, class... P, class... Ds>
class BoundHandler<F, List<P...>, Ds...> final : public CommandHandler {
  static constexpr std::size_t N = sizeof...(P);
  static constexpr std::array<Kind, N> kinds{kind_of<P>()...};
  // For each parameter, the index of its row entry.
  static constexpr std::array<std::size_t, N> entry_of = [] {
    std::array<std::size_t, N> out{};
    std::size_t j = 0;
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = j;
      if (kinds[i] == Kind::Arg || kinds[i] == Kind::State) ++j;
    }
    return out;
  }();
  static constexpr std::size_t described = [] {
    std::size_t n = 0;
    for (Kind k : kinds) n += (k == Kind::Arg || k == Kind::State) ? 1 : 0;
    return n;
  }();
  static_assert(described == sizeof...(Ds),
                "the row needs one arg() or state() per argument or state parameter, in order");

  using Result = typename Signature<F>::Result;
  static constexpr bool kCoroutine = TaskValue<Result>::is_task;
  using Slots = std::tuple<Slot<P>...>;

 public:
  BoundHandler(F fn, Ds... entries) : fn_(std::move(fn)), entries_(entries...) {
    check_entries(std::make_index_sequence<N>{});
  }

  Task<void> run_task(App& app, const StateRegistry& states, const Command& row,
                      shell::CommandCall call) const override {
    shell::Answer answer;
    try {
      ArgSource args(call.payload);
      BindContext ctx{app, states, row.name, call.window, args, {}};
      Slots slots;
      if (!bind(ctx, slots, std::make_index_sequence<N>{})) {
        answer = shell::Answer::reject_text(ctx.error);
      } else if constexpr (kCoroutine) {
        using V = typename TaskValue<Result>::type;
        if constexpr (std::is_void_v<V>) {
          co_await invoke(slots, std::make_index_sequence<N>{});
          answer = shell::Answer::resolve("null");
        } else {
          answer = answer_of(co_await invoke(slots, std::make_index_sequence<N>{}));
        }
      } else {
        answer = run_sync(slots);
      }
    } catch (...) {
      answer = escaped(row.name, std::current_exception());
    }
    call.reply.send(std::move(answer));
  }

  void run_inline(App& app, const StateRegistry& states, const Command& row, shell::CommandCall call) const override {
    shell::Answer answer;
    if constexpr (kCoroutine) {
      answer = shell::Answer::reject_text("a coroutine handler cannot run inline");
    } else {
      try {
        ArgSource args(call.payload);
        BindContext ctx{app, states, row.name, call.window, args, {}};
        Slots slots;
        answer =
            bind(ctx, slots, std::make_index_sequence<N>{}) ? run_sync(slots) : shell::Answer::reject_text(ctx.error);
      } catch (...) {
        answer = escaped(row.name, std::current_exception());
      }
    }
    call.reply.send(std::move(answer));
  }

  nlohmann::json describe(json::ShapeBook& book) const override {
    nlohmann::json out = {{"args", nlohmann::json::array()}};
    describe_args(book, out["args"], std::make_index_sequence<N>{});
    if constexpr (kCoroutine) {
      describe_answer<typename TaskValue<Result>::type>(book, out);
    } else {
      describe_answer<Result>(book, out);
    }
    return out;
  }

  std::vector<std::string_view> arg_keys() const {
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... e) { (add_key(keys, e), ...); }, entries_);
    return keys;
  }

 private:
  static void add_key(std::vector<std::string_view>& keys, const ArgKey& e) { keys.push_back(e.key); }
  static void add_key(std::vector<std::string_view>&, const StateField&) {}

  template <std::size_t... I>
  void describe_args(json::ShapeBook& book, nlohmann::json& args, std::index_sequence<I...>) const {
    (describe_arg<I>(book, args), ...);
  }
  template <std::size_t I>
  void describe_arg(json::ShapeBook& book, nlohmann::json& args) const {
    if constexpr (kinds[I] == Kind::Arg) {
      using V = typename Slot<std::tuple_element_t<I, std::tuple<P...>>>::Value;
      args.push_back({{"name", std::get<entry_of[I]>(entries_).key},
                      {"type", json::shape_of<V>(book, json::Flow::Read)},
                      {"optional", json::is_optional_v<V>}});
    }
  }

  template <std::size_t... I>
  static constexpr void check_entries(std::index_sequence<I...>) {
    (check_entry<I>(), ...);
  }
  template <std::size_t I>
  static constexpr void check_entry() {
    if constexpr (kinds[I] == Kind::Arg) {
      static_assert(std::is_same_v<std::tuple_element_t<entry_of[I], std::tuple<Ds...>>, ArgKey>,
                    "an argument parameter needs arg(\"camelCaseKey\") at its place in the row");
    } else if constexpr (kinds[I] == Kind::State) {
      static_assert(std::is_same_v<std::tuple_element_t<entry_of[I], std::tuple<Ds...>>, StateField>,
                    "a managed-state parameter needs state(\"fieldName\") at its place in the row");
    }
  }

  template <std::size_t... I>
  bool bind(BindContext& ctx, Slots& slots, std::index_sequence<I...>) const {
    return (bind_one<I>(ctx, std::get<I>(slots)) && ...);
  }

  template <std::size_t I, class S>
  bool bind_one(BindContext& ctx, S& slot) const {
    if constexpr (kinds[I] == Kind::App) {
      slot.app = &ctx.app;
      return true;
    } else if constexpr (kinds[I] == Kind::Window) {
      slot.window = &ctx.window;
      return true;
    } else if constexpr (kinds[I] == Kind::State) {
      slot.object = ctx.states.template try_get<typename S::Value>();
      if (slot.object) return true;
      ctx.error = state_not_managed(std::get<entry_of[I]>(entries_).field, ctx.command);
      return false;
    } else {
      return decode_arg(ctx, std::get<entry_of[I]>(entries_).key, slot.value);
    }
  }

  template <std::size_t... I>
  decltype(auto) invoke(Slots& slots, std::index_sequence<I...>) const {
    return std::invoke(fn_, std::get<I>(slots).take()...);
  }

  shell::Answer run_sync(Slots& slots) const {
    if constexpr (std::is_void_v<Result>) {
      invoke(slots, std::make_index_sequence<N>{});
      return shell::Answer::resolve("null");
    } else {
      return answer_of(invoke(slots, std::make_index_sequence<N>{}));
    }
  }

  F fn_;
  std::tuple<Ds...> entries_;
};

template <class F, class... Ds>
Command make_command(std::string_view name, CommandMode mode, F fn, Ds... entries) {
  static_assert(((std::is_same_v<Ds, ArgKey> || std::is_same_v<Ds, StateField>)&&...),
                "row entries are arg(\"key\") and state(\"field\")");
  using Handler = BoundHandler<F, typename Signature<F>::Params, Ds...>;
  auto handler = std::make_shared<const Handler>(std::move(fn), entries...);
  return Command{name, mode, handler->arg_keys(), handler};
}

}  // namespace command_detail

// A command run as a task on the shared runtime (the usual kind).
template <class F, class... Ds>
Command task_command(std::string_view name, F fn, Ds... entries) {
  return command_detail::make_command(name, CommandMode::Task, std::move(fn), entries...);
}

// A command run at once on the thread that delivers the call; its handler is short, synchronous
// and takes no lock.
template <class F, class... Ds>
Command inline_command(std::string_view name, F fn, Ds... entries) {
  static_assert(!command_detail::TaskValue<typename command_detail::Signature<F>::Result>::is_task,
                "an inline command answers at once: its handler cannot be a coroutine");
  return command_detail::make_command(name, CommandMode::Inline, std::move(fn), entries...);
}

}  // namespace kestro::dispatch
