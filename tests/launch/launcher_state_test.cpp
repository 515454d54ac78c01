/*
 * Checks the launcher's in-memory launch state and the texts that launch errors turn into. The
 * state ties several stores together: a handshake names a session, the session names its instance,
 * and through that instance the timeout monitor is cancelled and the status set. Each
 * LauncherState test builds its own state, so none sees what another left behind. The generation
 * test relies on a counter that tells whether a call changed anything, and the listener tests on
 * start callbacks that count calls or give out numbered ports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/launch/launch_error.hpp"
#include "core/launch/launcher_state.hpp"
#include "support/log_capture.hpp"

namespace kestro::launch {
namespace {

// The account id is derived from the instance id, so "i1" belongs to "acc-i1", and session_for
// builds the same pair. The values follow the member order of RunningInstance, so reordering its
// members breaks this line.
RunningInstance instance(const std::string& id, ConnectionStatus status = ConnectionStatus::Connecting) {
  return {id, "vizoz", "acc-" + id, 4242, 50123, 1700000000, status};
}

RpcSession session_for(const std::string& instance_id) {
  RpcSession s;
  s.instance_id = instance_id;
  s.account_id = "acc-" + instance_id;
  s.game_uid = "vizoz";
  return s;
}

TEST(RunningInstanceJson, CompactWithEveryMemberInOrder) {
  // The whole text is compared, so a changed member order or an added space fails here. The raw
  // literals are joined into one string.
  EXPECT_EQ(running_instance_json(instance("i1", ConnectionStatus::TimedOut)),
            R"({"instanceId":"i1","gameUid":"vizoz","accountId":"acc-i1","pid":4242,"thriftPort":50123,)"
            R"("startedAt":1700000000,"connectionStatus":"timedOut"})");
  // Only the status word is of interest here, as the row above has already fixed the layout.
  EXPECT_NE(running_instance_json(instance("i2", ConnectionStatus::Disconnected)).find(R"("disconnected")"),
            std::string::npos);
}

TEST(LaunchIdentifiers, FormsAndCounter) {
  const std::string instance_id = new_instance_id();
  // A UUID in text form has 32 hex digits and 4 hyphens. It must be an ASSERT, because the next
  // line reads index 14, which is the version digit after two groups and two hyphens (8 + 1 + 4 +
  // 1).
  ASSERT_EQ(instance_id.size(), 36u);
  EXPECT_EQ(instance_id[14], '4');
  const std::string session_id = new_rpc_session_id();
  ASSERT_EQ(session_id.size(), 32u);
  // The search gives npos only if each character is a lower-case hex digit, so hyphens and
  // capitals fail as well.
  EXPECT_EQ(session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(session_id, new_rpc_session_id());
  EXPECT_EQ(session_prefix(session_id), session_id.substr(0, 8));

  // The counter lives outside any LauncherState and may have been drawn from before, so the test
  // fixes the step from one call to the next and not the first value.
  const std::uint32_t first = next_instance_number();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(next_instance_number(), first + 1);
}

TEST(LauncherState, RetroSessionsShareOnePortEntryAndRemovalClearsEveryMember) {
  // Must exist before the first registration, since all three log lines are counted below.
  test::LogCapture log;
  LauncherState state;
  state.register_rpc_session("s1", session_for("i1"), RpcKind::Retro, 6000, false);
  // The same port as s1: the port entry holds one session, and the later registration takes it
  // over.
  state.register_rpc_session("s2", session_for("i2"), RpcKind::Retro, 6000, true);
  state.register_rpc_session("s3", session_for("i3"), RpcKind::Standard, 7000, false);

  EXPECT_EQ(state.port_session(6000), "s2");
  // A Standard session leaves no port entry, although it was registered with port 7000. It is
  // found by its own id or by its instance.
  EXPECT_FALSE(state.port_session(7000));
  EXPECT_TRUE(state.lookup_rpc_session("s1"));
  EXPECT_EQ(state.instance_session("i3"), "s3");

  const auto lines = log.lines();
  // Stops the test if a line is missing, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].message, "rpc_session_registered");
  EXPECT_EQ(lines[1].level, log::Level::Info);
  // The log carries a prefix of the session id and not the id itself. "s2" is shorter than the
  // eight characters of a prefix, so here it appears whole.
  const std::vector<log::Field> expected = {{"instance_id", "i2"},
                                            {"rpc_session_prefix", "s2"},
                                            {"rpc_kind", "Retro"},
                                            {"rpc_port", "6000"},
                                            {"has_config_url", "true"}};
  // The sizes must agree before the loop indexes both lists. The loop then also fixes the order of
  // the fields.
  ASSERT_EQ(lines[1].fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[1].fields[i].name, expected[i].name);
    EXPECT_EQ(lines[1].fields[i].value, expected[i].value);
  }

  // Unknown instance: nothing changes.
  state.remove_rpc_session("nobody");
  EXPECT_TRUE(state.lookup_rpc_session("s2"));
  EXPECT_EQ(state.port_session(6000), "s2");

  state.insert_instance(instance("i2"));
  // Sets the connected mark first. Without it, the later check that s2 is no longer connected
  // would pass even if removal forgot the mark.
  EXPECT_TRUE(state.mark_rpc_connected("s2"));
  state.remove_rpc_session("i2");
  EXPECT_FALSE(state.lookup_rpc_session("s2"));
  EXPECT_FALSE(state.instance_session("i2"));
  EXPECT_FALSE(state.is_session_connected("s2"));
  // The entry is dropped and does not fall back to s1, which had the port before s2.
  EXPECT_FALSE(state.port_session(6000));
  // The other retro session is still there, only no longer reachable by the port.
  EXPECT_TRUE(state.lookup_rpc_session("s1"));
  // The registry is not a session record.
  EXPECT_TRUE(state.find_instance("i2"));
}

TEST(LauncherState, MarkConnectedCancelsTheMonitorAndSetsTheStatus) {
  LauncherState state;
  // An unregistered session id is refused, and the refusal leaves no connected mark behind.
  EXPECT_FALSE(state.mark_rpc_connected("unknown"));
  EXPECT_FALSE(state.is_session_connected("unknown"));

  int cancels = 0;
  // Starts as TimedOut to show that a handshake arriving late still turns the instance to
  // Connected.
  state.insert_instance(instance("i1", ConnectionStatus::TimedOut));
  state.register_rpc_session("s1", session_for("i1"), RpcKind::Standard, 7000, false);
  // The first member is the cancel callback, which here only counts its calls. The monitor is
  // filed under the instance id, while the handshake below names the session, so the state has to
  // go from one to the other.
  state.insert_timeout_monitor("i1", {[&cancels] { ++cancels; }, nullptr});
  EXPECT_TRUE(state.has_timeout_monitor("i1"));

  EXPECT_TRUE(state.mark_rpc_connected("s1"));
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(state.has_timeout_monitor("i1"));
  EXPECT_EQ(state.find_instance("i1")->connection_status, ConnectionStatus::Connected);
  EXPECT_TRUE(state.is_session_connected("s1"));
  // A second handshake finds no monitor left to cancel.
  EXPECT_TRUE(state.mark_rpc_connected("s1"));
  EXPECT_EQ(cancels, 1);

  // A game that calls as soon as it runs, before its launch registered the instance: accepted,
  // and the instance is registered as connected.
  state.register_rpc_session("s2", session_for("i2"), RpcKind::Standard, 7000, false);
  EXPECT_TRUE(state.mark_rpc_connected("s2"));
  EXPECT_TRUE(state.is_session_connected("s2"));
  // The inserted value says Connecting, yet Connected is stored: insertion has to take account of
  // the handshake that the session already made.
  state.insert_instance(instance("i2"));
  EXPECT_EQ(state.find_instance("i2")->connection_status, ConnectionStatus::Connected);
  // Once the instance has ended, its session is gone with it.
  state.remove_rpc_session("i2");
  (void)state.remove_instance("i2");
  EXPECT_FALSE(state.mark_rpc_connected("s2"));
}

TEST(LauncherState, TheGenerationMovesWithEveryChangeAndNotWithARepeatedHandshake) {
  LauncherState state;
  std::uint64_t seen = state.generation();
  // Compares the generation with the last one seen and stores the new one in the same step, so
  // each call judges only what happened since the call before. With seen at 3 and the generation
  // at 4 it returns true and keeps 4; asked again at once, it returns false.
  const auto moved = [&] {
    const std::uint64_t now = state.generation();
    return std::exchange(seen, now) != now;
  };
  state.insert_instance(instance("i1"));
  EXPECT_TRUE(moved());
  state.register_rpc_session("s1", session_for("i1"), RpcKind::Standard, 7000, false);
  EXPECT_TRUE(moved());
  state.insert_timeout_monitor("i1", {[] {}, nullptr});
  EXPECT_TRUE(moved());
  EXPECT_TRUE(state.mark_rpc_connected("s1"));
  EXPECT_TRUE(moved());

  // Already connected, no monitor left: nothing is written.
  EXPECT_TRUE(state.mark_rpc_connected("s1"));
  // The handshake still answers true, so a caller learns from the generation, not from the result,
  // that nothing was written.
  EXPECT_FALSE(moved());
  EXPECT_TRUE(state.lookup_rpc_session("s1"));
  EXPECT_FALSE(moved());

  // Each change that could undo the mark moves it, and the next handshake marks again.
  const std::vector<std::function<void()>> changes{
      [&] { state.set_connection_status("i1", ConnectionStatus::Disconnected); },
      [&] { state.write_instances([](auto& map) { map.at("i1").connection_status = ConnectionStatus::TimedOut; }); },
      [&] {
        state.insert_timeout_monitor("i1", {[] {}, nullptr});
      },
  };
  // Each round needs the connected state that the round before restored. The last change leaves
  // the status at Connected and only adds a monitor, so a handshake that looked at the status
  // alone would miss it.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_TRUE(moved()) << i;
    EXPECT_TRUE(state.mark_rpc_connected("s1")) << i;
    EXPECT_TRUE(moved()) << i;
    EXPECT_EQ(state.find_instance("i1")->connection_status, ConnectionStatus::Connected) << i;
    EXPECT_FALSE(state.has_timeout_monitor("i1")) << i;
  }
  // Session and instance are removed by separate calls, and each one moves the generation.
  state.remove_rpc_session("i1");
  EXPECT_TRUE(moved());
  EXPECT_TRUE(state.remove_instance("i1"));
  EXPECT_TRUE(moved());
  EXPECT_FALSE(state.mark_rpc_connected("s1"));
}

TEST(LauncherState, ReplacedMonitorIsReleasedNotCancelled) {
  LauncherState state;
  int first = 0;
  int second = 0;
  state.insert_timeout_monitor("i1", {[&first] { ++first; }, nullptr});
  // The same instance id, so this monitor takes the place of the first, whose callback must not
  // run.
  state.insert_timeout_monitor("i1", {[&second] { ++second; }, nullptr});
  state.cancel_timeout_monitor("i1");
  // The first cancel took the monitor out, so this one finds nothing and the count stays at 1.
  state.cancel_timeout_monitor("i1");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(LauncherState, RegistryInsertFindRemove) {
  LauncherState state;
  state.insert_instance(instance("a"));
  state.insert_instance(instance("b"));
  // The id "a" is already registered, so inserting it again overwrites the entry: the size stays 2
  // and the pid becomes 7.
  auto replaced = instance("a");
  replaced.pid = 7;
  state.insert_instance(replaced);
  EXPECT_EQ(state.instances().size(), 2u);
  EXPECT_EQ(state.find_instance("a")->pid, 7u);
  // Removal hands back the entry it took out, which is why a second removal of the same id has
  // nothing to return.
  EXPECT_EQ(state.remove_instance("a")->pid, 7u);
  EXPECT_FALSE(state.remove_instance("a"));
  EXPECT_EQ(state.read_instances([](const auto& map) { return map.size(); }), 1u);
}

TEST(LauncherState, ConcurrentFirstLaunchesStartOneListener) {
  LauncherState state;
  // Atomic because a start runs on whichever thread asked first, and a faulty state could run
  // several at once.
  std::atomic<int> starts = 0;
  const LauncherState::ListenerStarter start = [&]() -> Expected<SharedRpcListener, RpcStartError> {
    ++starts;
    // A slow start, so that the other threads ask meanwhile (on a slow machine some ask later,
    // which the test must bear as well).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return SharedRpcListener{nullptr, 41000, RpcKind::Standard};
  };
  std::vector<std::thread> threads;
  std::atomic<int> right_port = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Threads that waited for the slow start must get its port too, so the count reaches 8 only
      // if no caller was turned away or given another port.
      if (auto port = state.obtain_listener(RpcKind::Standard, start); port && *port == 41000) ++right_port;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(right_port.load(), 8);
  // Each RpcKind has its own slot, so a Standard listener does not fill the Retro one.
  EXPECT_FALSE(state.listener_port(RpcKind::Retro));
}

TEST(LauncherState, FailedListenerStartLeavesTheSlotEmptyAndAClearedSlotStartsAgain) {
  LauncherState state;
  const auto fail = []() -> Expected<SharedRpcListener, RpcStartError> {
    return unexpected(RpcStartError{RpcKind::Retro, 0, "bind failed"});
  };
  auto failed = state.obtain_listener(RpcKind::Retro, fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "bind failed");
  EXPECT_FALSE(state.listener_port(RpcKind::Retro));

  // The weak pointer shows when the state lets go of the listener. The start callback moves the
  // only strong reference into the slot, so nothing else keeps the object alive.
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  std::uint16_t next_port = 5000;
  const LauncherState::ListenerStarter start = [&]() -> Expected<SharedRpcListener, RpcStartError> {
    // Each start gives out the next port, 5000 and then 5001, so the port tells how often the
    // callback ran. The second start carries a null owner, as the first one took it.
    return SharedRpcListener{std::exchange(owner, nullptr), next_port++, RpcKind::Retro};
  };
  EXPECT_EQ(state.obtain_listener(RpcKind::Retro, start), 5000);
  // Still 5000: the filled slot answers and the callback is not run again.
  EXPECT_EQ(state.obtain_listener(RpcKind::Retro, start), 5000);
  // Only the listener that is still in the slot can be cleared.
  EXPECT_FALSE(state.clear_listener(RpcKind::Retro, 5999));
  // A clear that names the wrong port must leave the running listener untouched.
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(state.clear_listener(RpcKind::Retro, 5000));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(state.obtain_listener(RpcKind::Retro, start), 5001);
}

TEST(LaunchError, DiagnosticFormsAndIssues) {
  // A row with an empty issue has only its diagnostic form compared.
  struct Case {
    LaunchError error;
    std::string diagnostic;
    std::string issue;
  };
  // The raw strings use the delimiter j because the texts themselves contain a closing bracket
  // followed by a quote, which would end a plain raw string too early.
  const std::vector<Case> cases = {
      {ExecutableResolution{ExecutableError::ExecutableNotFound}, "ExecutableResolution(ExecutableNotFound)",
       R"j({"code":"LAUNCH_FAILED","message":"Failed to launch game: ExecutableResolution(ExecutableNotFound)",)j"
       R"j("tip":"The game failed to start. Check if the game files are intact and try again.",)j"
       R"j("suggestedAction":"repair"})j"},
      {SpawnFailed{"Failed to spawn process '/g/a \"b\".exe': No such file\n"},
       R"j(SpawnFailed("Failed to spawn process '/g/a \"b\".exe': No such file\n"))j", ""},
      {InvalidWorkingDirectory{"C:\\x"}, R"j(InvalidWorkingDirectory("C:\\x"))j", ""},
      {RpcStartFailed{{RpcKind::Standard, 0, "Address in use"}},
       R"j(RpcStartFailed(RpcStartError { kind: Standard, port: 0, message: "Address in use" }))j",
       R"j({"code":"RPC_START_FAILED","message":"Unable to start standard RPC server on an available port. )j"
       R"j(Address in use","tip":"Another app may be using the port, a firewall may be blocking local RPC, or )j"
       R"j(required dependencies are missing. Close other launchers or allow Kestro Launcher through the firewall )j"
       R"j(and try again.","suggestedAction":null,"params":{"variant":"anyPort"}})j"},
      {RpcStartFailed{{RpcKind::Retro, 5555, "x"}},
       R"j(RpcStartFailed(RpcStartError { kind: Retro, port: 5555, message: "x" }))j", ""},
      {RpcHandshakeTimeout{{"i-1", 30}},
       R"j(RpcHandshakeTimeout(RpcHandshakeError { instance_id: "i-1", timeout_secs: 30 }))j",
       R"j({"code":"RPC_HANDSHAKE_TIMEOUT","message":"RPC handshake timed out after 30 seconds for instance i-1.",)j"
       R"j("tip":"The game did not complete its local RPC handshake. Check firewall/antivirus rules, ensure the )j"
       R"j(game is updated, and try launching again.","suggestedAction":null,"params":{"instance":"i-1","seconds":"30"}})j"},
      {GameAlreadyRunning{"vizoz"}, R"j(GameAlreadyRunning { game_uid: "vizoz" })j",
       R"j({"code":"GAME_ALREADY_RUNNING","message":"Game vizoz is already running","tip":"Close the running )j"
       R"j(game before starting a new session.","suggestedAction":"stop_instance","params":{"game":"vizoz"}})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_form(c.error), c.diagnostic);
    if (!c.issue.empty()) {
      EXPECT_EQ(issue_text(launch_error_issue(c.error)), c.issue);
    }
  }
  // With port 0 the message speaks of any available port, as in the table. A real port is named in
  // the message and passed on as the "port" parameter.
  EXPECT_EQ(launch_error_issue(RpcStartFailed{{RpcKind::Retro, 5555, "x"}}).message,
            "Unable to start retro RPC server on port 5555. x");
  EXPECT_EQ(launch_error_issue(RpcStartFailed{{RpcKind::Retro, 5555, "x"}}).params,
            (std::map<std::string, std::string>{{"port", "5555"}}));
  EXPECT_EQ(diagnostic_form(SpawnFailed{std::string("a\x01\0b", 4)}), R"j(SpawnFailed("a\u{1}\u{0}b"))j");
}

}  // namespace
}  // namespace kestro::launch
