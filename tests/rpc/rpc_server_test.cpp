/*
 * Starts an RpcServer and checks what games receive over the standard Thrift port and over the
 * retro port, whose requests end in a NUL byte. A test that needs a session launches an instance
 * in the shared FakeRpcState, and the server is told which process belongs to it. The server then
 * answers from that session only for the instance's own process. Tests therefore register their
 * own pid, start the probe program as a child, or supply their own LaunchedProcesses. Log captures
 * and the connected marks in the state show effects that replies alone do not.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "DodeService.h"
#include "core/rpc/connection.hpp"
#include "core/rpc/rpc_logging.hpp"
#include "core/rpc/rpc_server.hpp"
#include "core/rpc/standard_server.hpp"
#include "core/util/digest.hpp"
#include "core/util/uuid.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_rpc_state.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"
#include "tools/rpc_probe.hpp"

namespace kestro::rpc {
namespace {

using tools::RawAnswer;
using tools::RawConnection;
using tools::RawMessage;

// The token is 28 characters long, the length that the preview test expects. Tests search the log
// for this exact text, so it must not resemble ordinary log wording.
constexpr std::string_view kToken = "SECRET-GAME-TOKEN-0123456789";

// A generated client on its own connection.
struct GameClient {
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<dode::DodeServiceClient> client;

  explicit GameClient(std::uint16_t port) {
    // Thrift takes the receive timeout in milliseconds. With it, a reply that does not come ends
    // in an exception instead of hanging the test.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket->setRecvTimeout(static_cast<int>(test::kInProcessWait.limit.count()));
    transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    transport->open();
    client = std::make_unique<dode::DodeServiceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  }
  dode::DodeServiceClient* operator->() { return client.get(); }
};

// A session id as launches make them: 32 lower-case hexadecimal digits.
std::string session_id_text() {
  // The usual UUID text has 36 characters, and removing its four hyphens leaves 32.
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  return id;
}

class RpcServerTest : public ::testing::Test {
 protected:
  // A standard game with the session `sid` connects to a server of its own that knows the
  // launched processes through `processes`, and is served.
  void expect_served_through(LaunchedProcesses& processes, const std::string& instance, const std::string& sid) {
    // This server is separate from the fixture's server_ but shares its state and keys, so
    // connected() below sees its marks. It ends with this method, so processes must outlive only
    // the call.
    RpcServer server(state_, processes, keys_);
    const auto p = server.listener_port(RpcKind::Standard);
    ASSERT_TRUE(p) << p.error();
    GameClient game(*p);
    std::string s;
    // The instance number is fixed at 1, so sid has to come from the first launch_instance call of
    // the test, made with the default game uid.
    game->connect(s, "vizoz", "live", 1, sid);
    EXPECT_EQ(s, sid);
    EXPECT_TRUE(state_.connected(instance));
  }

  // A running instance of `game_uid` with a session; its id and its session id.
  std::pair<std::string, std::string> launch_instance(std::string game_uid = "vizoz",
                                                      std::optional<std::string> game_account = "acct-7") {
    const std::string instance = util::uuid_v4();
    const std::string session_id = session_id_text();
    RpcSession session;
    session.instance_id = instance;
    session.game_token = std::string(kToken);
    session.game_uid = game_uid;
    session.language = "fr \"ca\"";
    session.game_account_id = std::move(game_account);
    session.server_port = 7777;
    // Numbers count from 1 within one test, because each test gets a fresh fixture. The first
    // launched instance must therefore connect with 1, the second with 2.
    session.instance_number = ++instance_numbers_;
    session.auto_connect_type = -1;
    session.update_available = true;
    // This registers the session only. No process belongs to the instance yet, so a test has to
    // add a pid or supply its own LaunchedProcesses before a game is served.
    state_.launch(session_id, session);
    return {instance, session_id};
  }

  std::uint16_t port(RpcKind kind) {
    // A failed listener is reported here and yields port 0, since a method that returns a value
    // cannot use ASSERT_TRUE.
    auto p = server_->listener_port(kind);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p.value_or(0);
  }

  test::Sandbox sandbox_;
  FakeRpcState state_;
  LaunchedProcessTable processes_;
  ClientKeyStore keys_;
  // The initializer uses state_, processes_ and keys_, so this member has to stay declared after
  // them. Members are destroyed in reverse order, so the server also goes before the objects it
  // works with.
  std::unique_ptr<RpcServer> server_ = std::make_unique<RpcServer>(state_, processes_, keys_);
  std::uint32_t instance_numbers_ = 0;
};

TEST_F(RpcServerTest, AnswersTheGameFromItsRegisteredSession) {
  test::LogCapture capture;
  const std::uint16_t p = port(RpcKind::Standard);
  const auto [instance, sid] = launch_instance();
  // The client runs inside the test, so the connecting process is the test's own. Without this
  // entry the server would close the connection before the first call.
  processes_.add(::getpid(), instance);
  GameClient game(p);
  std::string s;

  // Connect: the name is compared without surrounding white space; the instance number must match.
  EXPECT_THROW(game->connect(s, "vizoz", "live", 2, sid), dode::DodeError);
  EXPECT_THROW(game->connect(s, "vizoz", "live", 1, "00000000unknownhash"), dode::DodeError);
  EXPECT_FALSE(state_.connected(instance));
  game->connect(s, " vizoz ", "live", 1, sid);
  EXPECT_EQ(s, sid);
  EXPECT_TRUE(state_.connected(instance));
  game->connect(s, "vizoz", "live", 1, sid);
  EXPECT_EQ(s, sid);

  game->auth_getGameToken(s, sid, 5);
  // The account id follows the token after a bar. A session without an account gets the bare
  // token, as the retro test shows.
  EXPECT_EQ(s, std::string(kToken) + "|acct-7");
  game->auth_getGameTokenWithWindowId(s, sid, 5, 77);
  EXPECT_EQ(s, std::string(kToken) + "|acct-7");
  EXPECT_THROW(game->auth_getGameToken(s, "nope", 5), dode::DodeError);

  struct Setting {
    std::string session;
    std::string key;
    std::string answer;
  };
  // Answers are JSON text: the language is quoted with its inner quotes escaped, while the port
  // and connect type are bare numbers. An unknown session gets defaults (en, 5555, 0) instead of
  // an error, and an unknown key gets the string {} with either session. Keys are case-sensitive,
  // so Language counts as unknown.
  const std::vector<Setting> settings{
      {sid, "language", R"("fr \"ca\"")"}, {sid, "connectionPort", "7777"},  {sid, "autoConnectType", "-1"},
      {sid, "other", R"("{}")"},           {sid, "Language", R"("{}")"},     {"nope", "language", R"("en")"},
      {"nope", "connectionPort", "5555"},  {"nope", "autoConnectType", "0"}, {"nope", "other", R"("{}")"},
  };
  for (const auto& c : settings) {
    game->settings_get(s, c.session, c.key);
    EXPECT_EQ(s, c.answer) << c.session << " " << c.key;
  }
  EXPECT_TRUE(game->updater_isUpdateAvailable(sid));
  EXPECT_FALSE(game->updater_isUpdateAvailable("nope"));
  EXPECT_FALSE(game->dodeMustUpdate_get(sid));
  game->userInfo_get(s, sid);
  EXPECT_EQ(s, "{}");
  game->dodeVersion_get(s, sid);
  EXPECT_EQ(s, "{}");
  // For these three calls it is enough that they return without an exception.
  game->settings_set(sid, "language", "de");
  game->release_restartOnExit(sid);
  game->release_exitAndRepair(sid);

  // The log shows a session by its prefix and a token by its length and digest, never in full.
  const std::string all = capture.everything();
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find(sid), std::string::npos);
  // These lines prove that the capture did hold the accepted, rejected and missing cases, so the
  // two searches above did not pass merely for want of output.
  EXPECT_FALSE(capture.messages_containing("rpc_auth_ok").empty());
  EXPECT_FALSE(capture.messages_containing("rpc_connect_rejected").empty());
  EXPECT_FALSE(capture.messages_containing("rpc_session_missing").empty());
}

TEST_F(RpcServerTest, TokenPreviewShowsLengthAndDigestOnly) {
  EXPECT_EQ(token_preview(""), "(empty)");
  const std::string preview = token_preview(kToken);
  // Only the first 8 hexadecimal digits of the digest are shown. That is enough to tell whether
  // two log lines concern the same token.
  EXPECT_EQ(preview, "sha256:" + util::sha256_hex(kToken).substr(0, 8) + "... (len=28)");
}

TEST_F(RpcServerTest, ProtocolFailuresAreAnsweredOrEndTheConnectionAsLogged) {
  test::LogCapture capture;
  const std::uint16_t p = port(RpcKind::Standard);
  const auto [instance, sid] = launch_instance();
  processes_.add(::getpid(), instance);
  {
    RawConnection raw(p);
    // Field 2, the key, is left out. The server answers with an application exception of type 0
    // naming the absent argument, and the connection stays open, as the complete call with
    // sequence number 32 shows.
    ASSERT_TRUE(raw.send(RawMessage("settings_get", 1, 31).string_field(1, sid).bytes()));
    RawAnswer a = raw.read_answer(test::kInProcessWait.limit);
    ASSERT_EQ(a.kind, RawAnswer::Kind::Exception);
    EXPECT_EQ(a.exception_type, 0);
    EXPECT_NE(a.exception_message.find("DodeServiceSettingsGetArgs.key"), std::string::npos);
    ASSERT_TRUE(
        raw.send(RawMessage("settings_get", 1, 32).string_field(1, sid).string_field(2, "connectionPort").bytes()));
    a = raw.read_answer(test::kInProcessWait.limit);
    EXPECT_EQ(a.string_value, "7777");
    EXPECT_EQ(a.seq, 32);

    // An unknown method gets exception type 1, Thrift's code for it. The reply repeats the name
    // and sequence number of the call, so a client can match it to its request.
    ASSERT_TRUE(raw.send(RawMessage("fly", 1, 33).bytes()));
    a = raw.read_answer(test::kInProcessWait.limit);
    ASSERT_EQ(a.kind, RawAnswer::Kind::Exception);
    EXPECT_EQ(a.exception_type, 1);
    EXPECT_EQ(a.exception_message, "unknown method fly");
    EXPECT_EQ(a.seq, 33);
    EXPECT_EQ(a.name, "fly");

    // The message's first four bytes, its version word, are replaced by 80 02 00 01. The explicit
    // length 4 keeps the zero byte, which would otherwise end the string. Read as a signed 32-bit
    // number the word is -2147352575, the value found in the logged detail below. Here the server
    // closes the connection without a reply.
    ASSERT_TRUE(raw.send(std::string("\x80\x02\x00\x01", 4) +
                         RawMessage("dodeVersion_get").string_field(1, sid).bytes().substr(4)));
    EXPECT_TRUE(raw.closed_by_peer(test::kInProcessWait.limit));
  }
  // Waiting for the first end line before opening the second connection fixes the order, so
  // reasons[0] belongs to the raw connection and reasons[1] to the generated client.
  ASSERT_TRUE(capture.wait_for("rpc_client_session_end", 1));
  {
    GameClient game(p);
    std::string s;
    game->dodeVersion_get(s, sid);
  }
  ASSERT_TRUE(capture.wait_for("rpc_client_session_end", 2));
  std::vector<std::string> reasons;
  for (const auto& line : capture.lines()) {
    if (line.message != "rpc_client_session_end") continue;
    std::string reason, detail;
    for (const auto& f : line.fields) {
      if (f.name == "reason") reason = f.value;
      if (f.name == "detail") detail = f.value;
    }
    reasons.push_back(reason + " " + detail);
  }
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "processor received bad version: -2147352575");
  // A client that simply hangs up is logged as a transport end of file. Only the beginning is
  // compared, because the message text after it may vary.
  EXPECT_EQ(reasons[1].rfind("transport kind=EndOfFile message=", 0), 0u) << reasons[1];
  EXPECT_EQ(capture.messages_containing("rpc_request_error").size(), 1u);
  EXPECT_EQ(capture.messages_containing("rpc_client_connected").size(), 2u);
  EXPECT_EQ(capture.messages_containing("rpc_client_session_start").size(), 2u);
}

// A game that calls in a loop leaves one INFO line per connection, not one per call: the rotating
// log keeps what explains a problem.
TEST_F(RpcServerTest, AConnectionLeavesOneInfoLineWithItsCallCount) {
  // The port is fetched before the capture starts, so what that call itself logs stays out of it.
  const std::uint16_t p = port(RpcKind::Standard);
  test::LogCapture capture(log::Level::Info);
  const auto [instance, sid] = launch_instance();
  processes_.add(::getpid(), instance);
  {
    GameClient game(p);
    std::string s;
    game->connect(s, "vizoz", "live", 1, sid);
    for (int i = 0; i < 20; ++i) game->auth_getGameToken(s, sid, 1);
    game->settings_get(s, sid, "language");
  }
  // The end line is written after the client has hung up, on the server's side, so the test must
  // wait for it before it reads the lines.
  ASSERT_TRUE(capture.wait_for("rpc_client_session_end", 1));
  std::vector<std::string> rpc_lines;
  for (const auto& line : capture.lines()) {
    if (line.target != kRpcServiceTarget) continue;
    std::string text = line.message;
    for (const auto& f : line.fields) {
      // Only these three fields are compared. Other fields may change without breaking the test,
      // but an additional line at this target would break it.
      if (f.name == "reason" || f.name == "session_prefix" || f.name == "calls") text += " " + f.name + "=" + f.value;
    }
    rpc_lines.push_back(text);
  }
  // The count covers every call on the connection: 1 connect, 20 token calls and 1 settings call
  // make 22.
  EXPECT_EQ(rpc_lines, std::vector<std::string>{
                           "rpc_client_session_end reason=transport session_prefix=" + prefix_of(sid) + " calls=22"});
}

// This process as the process of every instance given: each game asks for its own session.
class OneProcessForAll final : public LaunchedProcesses {
 public:
  explicit OneProcessForAll(std::vector<std::string> instances) : instances_(std::move(instances)) {}
  // The list may hold one pid several times with different instances. The server then has to
  // accept the session of each of them, which is how several games can run inside one test
  // process.
  std::vector<LaunchedProcess> launched_processes() const override {
    std::vector<LaunchedProcess> out;
    for (const auto& instance : instances_) out.push_back({::getpid(), instance});
    return out;
  }

 private:
  std::vector<std::string> instances_;
};

TEST_F(RpcServerTest, ManyGamesAtOnceAreAllAnswered) {
  std::vector<std::pair<std::string, std::string>> games;
  for (int i = 0; i < 20; ++i) games.push_back(launch_instance());
  std::vector<std::string> instances;
  for (const auto& game : games) instances.push_back(game.first);
  OneProcessForAll processes(instances);
  RpcServer server(state_, processes, keys_);
  const auto listening = server.listener_port(RpcKind::Standard);
  ASSERT_TRUE(listening) << listening.error();
  const std::uint16_t p = *listening;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      GameClient game(p);
      std::string s;
      // Thread i uses the session launched as number i + 1, so thread 0 connects with 1 and thread
      // 19 with 20. A mixed-up session would be refused for its number.
      game->connect(s, "vizoz", "live", static_cast<std::int32_t>(i + 1), games[static_cast<std::size_t>(i)].second);
      game->auth_getGameToken(s, games[static_cast<std::size_t>(i)].second, 1);
      if (s == std::string(kToken) + "|acct-7") ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 20);
  for (const auto& [instance, sid] : games) EXPECT_TRUE(state_.connected(instance));
}

TEST_F(RpcServerTest, AGameCallingInALoopIsMarkedOnceAndRefusedOnceItsInstanceEnded) {
  const auto [instance, sid] = launch_instance();
  const auto [other, other_sid] = launch_instance();
  OneProcessForAll processes({instance, other});
  RpcServer server(state_, processes, keys_);
  const auto listening = server.listener_port(RpcKind::Standard);
  ASSERT_TRUE(listening) << listening.error();
  GameClient game(*listening);
  std::string s;
  game->connect(s, "vizoz", "live", 1, sid);
  game->auth_getGameToken(s, sid, 5);
  // The count is taken after the connect and the first token call, so it already includes the mark
  // for this session. The five further calls must not add to it.
  const int marks = state_.marks();
  for (int i = 0; i < 5; ++i) {
    game->auth_getGameToken(s, sid, 5);
    EXPECT_EQ(s, std::string(kToken) + "|acct-7");
  }
  EXPECT_EQ(state_.marks(), marks);

  // Another session on the same connection is looked up and marked for itself.
  game->auth_getGameToken(s, other_sid, 5);
  EXPECT_TRUE(state_.connected(other));
  EXPECT_EQ(state_.marks(), marks + 1);

  // The client's connection stays open while its instance ends, so the next call has to notice the
  // end by itself. Token calls now throw, and settings fall back to the default port 5555 instead
  // of the session's 7777. The other session on the same connection is still served.
  state_.end(instance);
  EXPECT_THROW(game->auth_getGameToken(s, sid, 5), dode::DodeError);
  EXPECT_FALSE(game->updater_isUpdateAvailable(sid));
  game->settings_get(s, sid, "connectionPort");
  EXPECT_EQ(s, "5555");
  game->auth_getGameToken(s, other_sid, 5);
  EXPECT_EQ(s, std::string(kToken) + "|acct-7");
}

TEST_F(RpcServerTest, OnlyProcessesTheLauncherStartedGetASessionOrAToken) {
  test::LogCapture capture;
  const std::uint16_t p = port(RpcKind::Standard);
  const auto [instance, sid] = launch_instance();
  const std::string port_arg = std::to_string(p);
  // Each step is one call for the probe to make: a token request, a settings request and an update
  // query. Both children get the same steps, so only the noted process id tells them apart.
  const std::vector<std::string> steps{"token:" + sid + ":5", "settings:" + sid + ":connectionPort", "update:" + sid};

  // A plain child of the test, which the launcher never started.
  std::vector<std::string> stranger{test::rpc_probe_path(), "--port", port_arg};
  stranger.insert(stranger.end(), steps.begin(), steps.end());
  test::ChildProcess plain(stranger);
  auto [out, status] = plain.wait();
  // Closed before its first call is read: it learns nothing, not even that a session exists.
  EXPECT_TRUE(out.starts_with("CLOSED\n")) << out;
  EXPECT_EQ(out.find("REPLY"), std::string::npos) << out;
  EXPECT_FALSE(capture.messages_containing("rpc_peer_rejected").empty());

  // The same program, noted as the instance's process before it connects.
  std::vector<std::string> game_argv{test::rpc_probe_path(), "--port", port_arg, "--wait-stdin"};
  game_argv.insert(game_argv.end(), steps.begin(), steps.end());
  test::ChildProcess game(game_argv);
  processes_.add(game.pid(), instance);
  game.write_stdin("go\n");
  std::tie(out, status) = game.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "REPLY auth_getGameToken value=" + std::string(kToken) +
                     "|acct-7\nREPLY settings_get value=7777\nREPLY updater_isUpdateAvailable value=true\n");
}

// A game never receives another game's token, whatever session id it names: any process can read
// a game's session id from its command line.
TEST_F(RpcServerTest, AGameGetsOnlyItsOwnSessionsToken) {
  const std::uint16_t p = port(RpcKind::Standard);
  const auto [mine, my_sid] = launch_instance("vizoz", "acct-MINE");
  const auto [other, other_sid] = launch_instance("vizoz", "acct-OTHER");
  processes_.add(::getpid(), mine);  // this process is the first game only
  GameClient game(p);
  std::string token;
  // Naming another game's session fails and leaves that instance unmarked. The connection survives
  // the refusal, since the next call on it returns the caller's own token.
  EXPECT_ANY_THROW(game->auth_getGameToken(token, other_sid, 5));
  EXPECT_FALSE(state_.connected(other));
  game->auth_getGameToken(token, my_sid, 5);
  EXPECT_EQ(token, std::string(kToken) + "|acct-MINE");
}

// The launched processes as a start under way shows them: the game (this test's process) is
// noted only after the peer check has waited for the starts under way, as when a game connects
// before its start has returned.
class StartUnderWay final : public LaunchedProcesses {
 public:
  explicit StartUnderWay(std::string instance) : instance_(std::move(instance)) {}
  std::vector<LaunchedProcess> launched_processes() const override {
    // The list stays empty until wait_for_starts has been called. A server that looked only once,
    // or did not look again after waiting, would turn the game away.
    if (!noted_) return {};
    return {{::getpid(), instance_}};
  }
  bool wait_for_starts(std::chrono::milliseconds) const override {
    noted_ = true;
    return true;
  }

 private:
  std::string instance_;
  // The overridden methods are const, so the flag must be mutable to change in them. It is atomic
  // because the server may call them from a thread other than the test's.
  mutable std::atomic<bool> noted_{false};
};

TEST_F(RpcServerTest, AGameThatConnectsBeforeItsStartHasReturnedIsServed) {
  const auto [instance, sid] = launch_instance();
  StartUnderWay processes(instance);
  expect_served_through(processes, instance, sid);
}

// The start ends (process noted, nothing under way) between the first look and the wait, as when
// the launching thread adds the process while the first look walks /proc.
class StartEndsDuringFirstLook final : public LaunchedProcesses {
 public:
  explicit StartEndsDuringFirstLook(std::string instance) : instance_(std::move(instance)) {}
  std::vector<LaunchedProcess> launched_processes() const override {
    // exchange returns the old value: false on the first call, which yields an empty list, and
    // true on later calls, which yield the process.
    if (!noted_.exchange(true)) return {};  // first look: start under way, process not yet added
    return {{::getpid(), instance_}};
  }
  // False means there was no start to wait for. The server must take a second look even then,
  // because the process was noted after the first one.
  bool wait_for_starts(std::chrono::milliseconds) const override { return false; }  // already ended

 private:
  std::string instance_;
  mutable std::atomic<bool> noted_{false};
};

TEST_F(RpcServerTest, AStartThatEndsBetweenTheFirstLookAndTheWaitIsSeen) {
  const auto [instance, sid] = launch_instance();
  StartEndsDuringFirstLook processes(instance);
  expect_served_through(processes, instance, sid);
}

TEST_F(RpcServerTest, RetroRequestsAreAnsweredAlikeJoinedOrSplit) {
  const std::uint16_t p = port(RpcKind::Retro);
  // Each kind has a listener of its own, and asking again for the same kind returns the same port.
  EXPECT_NE(p, port(RpcKind::Standard));
  EXPECT_EQ(p, port(RpcKind::Retro));
  const auto [instance, sid] = launch_instance("river", std::nullopt);
  processes_.add(::getpid(), instance);

  RawConnection joined(p);
  // The length is given because the text holds NUL bytes: 7 + 1 for connect and 12 + 1 for
  // getClientKey make 21. The three pieces sent further down, 4 + 10 + 7 bytes, add up to the same
  // 21.
  ASSERT_TRUE(joined.send(std::string("connect\0getClientKey\0", 21)));
  const auto first = joined.read_retro_replies(2, test::kInProcessWait.limit);
  ASSERT_EQ(first.size(), 2u);
  // The retro connect request names no session. The server finds it through the connecting process
  // and sends the session id back.
  EXPECT_EQ(first[0], "connect " + sid);
  ASSERT_EQ(first[1].rfind("setClientKey ", 0), 0u);
  // The prefix setClientKey with its space is 13 characters long, and the rest is the key.
  const std::string key = first[1].substr(13);
  EXPECT_TRUE(util::is_uuid_text(key));
  EXPECT_TRUE(state_.connected(instance));

  // Sent in pieces, paced so that they arrive apart: the replies are the same however they come.
  RawConnection split(p);
  ASSERT_TRUE(split.send("conn"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(split.send(std::string("ect\0getCli", 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(split.send(std::string("entKey\0", 7)));
  EXPECT_EQ(split.read_retro_replies(2, test::kInProcessWait.limit), first);

  // Another letter case, or only spaces: no reply, and the connection goes on.
  std::string more;
  // The first two requests get no reply, so the two replies read below belong to the last two. A
  // token request with nothing after its space is answered with ignored, and one with the session
  // id returns the bare token, as this instance has no account.
  for (const auto& request :
       std::vector<std::string>{"CONNECT", "   ", "auth_getGameToken ", "auth_getGameToken " + sid}) {
    more += request + std::string(1, '\0');
  }
  ASSERT_TRUE(split.send(more));
  const auto replies = split.read_retro_replies(2, test::kInProcessWait.limit);
  EXPECT_EQ(replies,
            (std::vector<std::string>{"auth_getGameToken ignored", "auth_getGameToken " + std::string(kToken)}));
  // Nothing more: a short look, as a reply that must not come cannot be late.
  EXPECT_TRUE(split.read_retro_replies(1, std::chrono::milliseconds(200)).empty());

  // The key stays the same for the next launcher run.
  EXPECT_EQ(test::read_file(keys_.file()), key);
  // A second store on the same file stands for the next run: it has to read the key back and not
  // make a new one.
  EXPECT_EQ(ClientKeyStore(keys_.file()).get_or_create(), key);
}

TEST_F(RpcServerTest, TwoRetroGamesEachGetTheirOwnSession) {
  const std::uint16_t p = port(RpcKind::Retro);
  const auto [first_instance, first_sid] = launch_instance("river");
  const auto [second_instance, second_sid] = launch_instance("river");
  // The port alone would name only one of them; each game gets the session of its own instance.
  const std::vector<std::string> argv{
      test::rpc_probe_path(), "--port", std::to_string(p), "--wait-stdin", "--timeout",
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(test::kProcessWait.limit).count()),
      "--retro", "--replies", "2", "connect", "auth_getGameToken " + first_sid};
  test::ChildProcess first(argv);
  test::ChildProcess second(argv);
  // Both pids must be noted before either child is released through stdin, or a probe could
  // connect before its instance is known.
  processes_.add(first.pid(), first_instance);
  processes_.add(second.pid(), second_instance);
  first.write_stdin("go\n");
  second.write_stdin("go\n");
  EXPECT_EQ(first.wait().first,
            "RETRO connect " + first_sid + "\nRETRO auth_getGameToken " + std::string(kToken) + "|acct-7\n");
  EXPECT_EQ(second.wait().first, "RETRO connect " + second_sid + "\nRETRO auth_getGameToken ignored\n");
}

TEST(ClientKeyStore, ReadsTheStoredKeyTrimmedAndReplacesAnEmptyOne) {
  test::Sandbox sandbox;
  const auto file = sandbox.root() / "roaming" / "kestro" / "clientKey";
  ClientKeyStore store(file);
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, "  my-key \r\n");
  EXPECT_EQ(store.get_or_create(), "my-key");
  // The file changes behind the same store object, which must not go on returning my-key. It reads
  // the file again, makes a UUID, writes it back and returns that one from then on.
  test::write_file(file, "");
  const std::string made = store.get_or_create();
  EXPECT_TRUE(util::is_uuid_text(made));
  EXPECT_EQ(test::read_file(file), made);
  EXPECT_EQ(store.get_or_create(), made);
}

}  // namespace
}  // namespace kestro::rpc
