#include "tools/invoke_runner.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::tools {

namespace {

// Answers arrive on any thread; each is printed once all calls before it are printed, and is
// let go once printed, so a long run keeps only the answers still waiting for their turn. Events
// are printed (when asked for) and counted as they come, between the answers.
class Printer {
 public:
  Printer(std::ostream& out, bool print_events) : out_(out), print_events_(print_events) {}

  std::size_t add() {
    std::lock_guard lock(mu_);
    return calls_++;
  }
  void answer(std::size_t index, shell::Answer answer) {
    std::lock_guard lock(mu_);
    waiting_.emplace(index, std::move(answer));
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == printed_; next = waiting_.begin()) {
      const shell::Answer& a = next->second;
      line_.assign(a.ok ? "OK " : "ERR ");
      line_ += a.json;
      line_ += '\n';
      out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
      waiting_.erase(next);
      ++printed_;
    }
    out_.flush();
    changed_.notify_all();
  }
  void event(const HeadlessShell::Event& e) {
    std::lock_guard lock(mu_);
    ++seen_[e.name];
    if (print_events_) {
      out_ << "EVENT " << e.name << ' ' << one_line(e.payload) << '\n';
      out_.flush();
    }
    changed_.notify_all();
  }
  // Until every call so far is printed, or the shell's loop was ended by a command.
  void wait_printed() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return printed_ == calls_ || ended_; });
  }
  // Until each name was seen as often as `needed` says, the loop ended, or `timeout` passed;
  // answers the names still short and how many of each came.
  std::map<std::string, std::pair<int, int>> wait_events(const std::map<std::string, int>& needed,
                                                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto short_of = [&] {
      std::map<std::string, std::pair<int, int>> missing;
      for (const auto& [name, n] : needed) {
        const auto it = seen_.find(name);
        const int got = it == seen_.end() ? 0 : it->second;
        if (got < n) missing[name] = {got, n};
      }
      return missing;
    };
    changed_.wait_for(lock, timeout, [&] { return ended_ || short_of().empty(); });
    return ended_ ? decltype(short_of()){} : short_of();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Payloads are compact JSON already; one written over several lines is made compact, so every
  // event stays one line.
  static std::string one_line(const std::string& payload) {
    if (payload.find_first_of("\r\n") == std::string::npos) return payload;
    if (auto value = json::parse<nlohmann::json>(payload)) return json::value_text(*value);
    return json::value_text(nlohmann::json(payload));
  }

  std::ostream& out_;
  const bool print_events_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t printed_ = 0;
  // Answers that came before those of earlier calls, by call.
  std::map<std::size_t, shell::Answer> waiting_;
  std::map<std::string, int, std::less<>> seen_;
  bool ended_ = false;
  // Each answer line is written from this one buffer: a game list is most of a megabyte, and
  // memory the kernel has read from before is copied into the pipe far faster on this kind of
  // virtual machine than pages it meets for the first time, as every fresh answer's are.
  std::string line_;
};

}  // namespace

void print_command_list(const dispatch::CommandTable& commands, const std::vector<std::string_view>& states,
                        std::ostream& out) {
  for (const dispatch::Command& c : commands.rows()) {
    out << "command " << c.name << ' ' << dispatch::command_mode_name(c.mode);
    for (auto key : c.arg_keys) out << ' ' << key;
    out << '\n';
  }
  for (const auto name : states) out << "state " << name << '\n';
  out.flush();
}

std::optional<Invocation> parse_invocation_line(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t b = 0;
  while (b < line.size() && blank(line[b])) ++b;
  if (b == line.size() || line[b] == '#') return std::nullopt;
  std::size_t e = b;
  while (e < line.size() && !blank(line[e])) ++e;
  std::size_t j = e;
  while (j < line.size() && blank(line[j])) ++j;
  Invocation call{std::string(line.substr(b, e - b)), std::string(line.substr(j))};
  if (call.json.empty()) call.json = "{}";
  return call;
}

int run_invocations(HeadlessShell& shell, const shell::ShellHooks& hooks, const InvokeOptions& options,
                    const std::vector<Invocation>& calls, std::istream& in, std::ostream& out, std::ostream& err) {
  // The printer outlives every reply: a task still running when the loop ends is dropped (and
  // answered) when the application stops, after this function has returned.
  auto printer = std::make_shared<Printer>(out, options.events);
  shell.on_exit_requested([printer] { printer->end(); });
  // Events emitted during start-up, before any call, come first.
  shell.observe_events([printer](const HeadlessShell::Event& e) { printer->event(e); });
  bool bad_json = false;
  const auto send = [&](const Invocation& invocation) {
    const std::size_t slot = printer->add();
    auto args = json::parse<nlohmann::json>(invocation.json);
    if (!args) {
      bad_json = true;
      printer->answer(slot,
                      shell::Answer::reject_text("invalid JSON for " + invocation.name + ": " + args.error().text()));
      return;
    }
    shell::CommandCall call;
    call.name = invocation.name;
    call.payload = std::move(*args);
    call.reply = shell::Reply([printer, slot](shell::Answer a) { printer->answer(slot, std::move(a)); });
    if (!hooks.invoke_handler(call)) answer_unknown_command(call);
    if (!options.all_at_once) printer->wait_printed();
  };

  if (calls.empty()) {
    std::string line;
    while (!printer->ended() && std::getline(in, line)) {
      if (auto call = parse_invocation_line(line)) send(*call);
    }
  } else {
    for (const auto& call : calls) {
      if (printer->ended()) break;
      send(call);
    }
  }
  printer->wait_printed();
  bool timed_out = false;
  if (!options.wait_for.empty() && !printer->ended()) {
    std::map<std::string, int> needed;
    for (const auto& name : options.wait_for) ++needed[name];
    const auto missing = printer->wait_events(needed, options.timeout);
    for (const auto& [name, counts] : missing) {
      err << "kestro-invoke: timed out waiting for " << name << " (" << counts.first << " of " << counts.second
          << " events)\n";
    }
    timed_out = !missing.empty();
  }
  if (auto code = shell.exit_code()) return *code;
  if (timed_out) return kWaitTimedOut;
  return bad_json ? 1 : 0;
}

}  // namespace kestro::tools
