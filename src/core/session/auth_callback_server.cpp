/*
 * Runs a short-lived HTTP listener on the loopback address that waits for a browser to bring back
 * a sign-in token. start_auth_callback_server binds the port and spawns two coroutines, an accept
 * loop and a deadline; each accepted connection then gets a coroutine of its own that reads the
 * request line, judges it and answers. They all run on one strand and share one Impl, so its
 * fields need no lock. Every ending goes through Impl::finish, which acts once and either sends
 * the token into the channel that wait_for_token reads or closes that channel.
 */
#include "core/session/auth_callback_server.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/env.hpp"
#include "core/util/io_error.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"

namespace kestro::session {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr std::string_view kAuthCallbackServerTarget = kAuthCallbackLogTarget;
// Makes awaited operations return their error code as a value instead of throwing, so a lost peer
// or a cancelled timer is handled right at the await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One centred card on a dark page; the two pages differ only in their words, colour and symbol.
std::string render_page(std::string_view title, std::string_view colour, std::string_view symbol,
                        std::string_view text) {
  // Doubled braces are fmt's escape for literal CSS braces. The arguments go in as HTML without
  // escaping, which is what lets the symbol be an entity such as "&#10003;".
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{0}</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #0a0a0a; color: #e5e5e5; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; }}
.card {{ padding: 3rem; border-radius: 1rem; background: #1a1a1a; border: 1px solid #333; max-width: 400px; text-align: center; }}
.symbol {{ font-size: 3rem; margin-bottom: 1rem; }}
h1 {{ font-size: 1.25rem; margin: 0 0 0.5rem; color: {1}; }}
p {{ color: #999; font-size: 0.9rem; margin: 0; }}
</style>
</head>
<body>
<div class="card">
<div class="symbol">{2}</div>
<h1>{0}</h1>
<p>{3}</p>
</div>
</body>
</html>
)",
                     title, colour, symbol, text);
}

// Each line carries its own CRLF, so the block can be spliced between any two headers. The
// private-network line answers browsers that ask before letting a public page reach a local
// address.
constexpr std::string_view kCorsLines =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n";

std::string preflight_response() {
  return std::string("HTTP/1.1 204 No Content\r\n")
      .append(kCorsLines)
      .append("Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// The status line comes without its CRLF. Content-Length counts bytes, which is what page.size()
// gives even when the page holds non-ASCII text.
std::string page_response(std::string_view status_line, std::string_view page) {
  return std::string(status_line)
      .append("\r\n")
      .append(kCorsLines)
      .append("Content-Type: text/html\r\nContent-Length: ")
      .append(std::to_string(page.size()))
      .append("\r\nConnection: close\r\n\r\n")
      .append(page);
}

std::string error_text(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? util::os_error_text(ec.value()) : ec.message();
}

// The words of the first line, split at white space.
std::vector<std::string_view> request_line_words(std::string_view text) {
  // Without a line feed, find gives npos and the whole text is the line. A carriage return before
  // the line feed drops out as white space: "GET /?token=a HTTP/1.1\r" yields three words. The
  // words are views into the caller's text, which must outlive them.
  std::string_view line = text.substr(0, text.find('\n'));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (const std::size_t ws = util::unicode_white_space_at(line.substr(i)); ws > 0) {
      i += ws;
      continue;
    }
    // The test above found no white space at i, so j moves on by at least one byte: no word is
    // empty and the outer loop always advances.
    std::size_t j = i;
    while (j < line.size() && util::unicode_white_space_at(line.substr(j)) == 0) ++j;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The state is the only thing that ties a callback to this sign-in: compare it in constant time.
bool same_state(std::string_view got, std::string_view expected) {
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// When error is set, bytes stays empty. A peer that simply stops sending is no error: bytes then
// holds whatever came, possibly nothing.
struct ReadResult {
  std::string bytes;
  error_code error;
};

// Reads until the request line is complete (a line feed), the peer stops sending, or 8 KiB.
Task<ReadResult> read_request(tcp::socket& socket) {
  ReadResult out;
  std::string buffer(kCallbackMaxRequestBytes, '\0');
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + got, buffer.size() - got), kTuple);
    // Searches only the bytes just read, since earlier ones held no line feed. It must run before
    // got is advanced, as it starts at the old position.
    const bool line_done = n > 0 && std::memchr(buffer.data() + got, '\n', n) != nullptr;
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) {
      out.error = ec;
      co_return out;
    }
    // The line feed is enough: the headers after it are not waited for, because only the request
    // line is used.
    if (line_done) break;
  }
  // Cuts off the unused zero bytes. Left in place, they would make every request look as long as
  // the read limit, and a connection that sent nothing would not count as empty.
  buffer.resize(got);
  out.bytes = std::move(buffer);
  co_return out;
}

// One accepted connection. Its timer closes it when the request line has not come in time.
struct Connection {
  Connection(tcp::socket s, const asio::strand<asio::any_io_executor>& strand, unsigned n)
      : socket(std::move(s)), timer(strand), number(n) {}
  tcp::socket socket;
  asio::steady_timer timer;
  unsigned number;
  // Tells a read cancelled by the timer from one that failed by itself, since both come back from
  // the read as an error.
  bool timed_out = false;

  // Errors are ignored because the peer may be gone already. Cancelling the timer releases the
  // reference to the connection that its pending handler holds.
  void close() {
    error_code ec;
    (void)socket.shutdown(tcp::socket::shutdown_both, ec);
    (void)socket.close(ec);
    timer.cancel();
  }
};

// What one request asks of the server.
struct Outcome {
  std::string response;              // empty: close without answering
  std::optional<std::string> token;  // a valid callback
  std::optional<std::string> error;  // ends the server
};

}  // namespace

struct CallbackServer::Impl {
  using Channel = asio::experimental::concurrent_channel<void(error_code, std::string)>;
  // Records only an ending asked for through halt. A token, an error or the connection limit
  // leaves this at Running and sets `finished` alone, hence the two tests in running().
  enum class End { Running, Deadline, Stopped };

  // The channel has room for one token, so a callback that arrives before anyone waits is kept. It
  // sits on the runtime's executor because wait_for_token is not bound to the strand.
  explicit Impl(Runtime& rt)
      : strand(asio::make_strand(rt.executor())), acceptor(strand), timer(strand), channel(rt.executor(), 1) {}

  // Everything below is touched on the strand only, apart from `channel`.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<Connection>> connections;  // open ones
  asio::steady_timer timer;
  Channel channel;
  // Set, like port, before the coroutines are spawned and not changed afterwards, so the accessors
  // can read both without going through the strand.
  std::string state;
  std::uint16_t port = 0;
  std::chrono::steady_clock::duration read_timeout{};
  // Counts every connection ever accepted, not the open ones, so it never goes down.
  unsigned accepted = 0;
  End end = End::Running;
  bool finished = false;

  bool running() const noexcept { return !finished && end == End::Running; }

  // The reason is stored before finish runs because finish picks its log line by it. The first
  // ending wins: a stop after the deadline changes nothing.
  void halt(End why) {
    if (!running()) return;
    end = why;
    finish(std::nullopt, std::nullopt);
  }

  void forget(const std::shared_ptr<Connection>& c) { std::erase(connections, c); }

  // Ends the server once: nothing more is accepted, every open connection is closed, and the
  // waiting sign-in gets the token or learns that none will come.
  void finish(std::optional<std::string> token, std::optional<std::string> error) {
    if (finished) return;
    finished = true;
    error_code ec;
    (void)acceptor.close(ec);
    // Closing makes pending reads and writes complete with an error. The coroutines hold their own
    // references, so clearing the list destroys no connection still in use; they wake, see that
    // running() is false and return.
    for (const auto& c : connections) c->close();
    connections.clear();
    timer.cancel();
    if (token) {
      channel.try_send(error_code{}, std::move(*token));  // dropped when nobody waits any more
      return;
    }
    if (end == End::Deadline) {
      KLOG_WARN(kAuthCallbackServerTarget, "Auth callback server timed out (5 minutes)");
    } else if (end == End::Stopped) {
      KLOG_DEBUG(kAuthCallbackServerTarget, "Auth callback server stopped");
    } else if (error) {
      KLOG_WARN(kAuthCallbackServerTarget, "Auth callback server error: {}", *error);
    }
    // A waiting receive now completes with an error, which wait_for_token turns into "no token".
    channel.close();
  }

  // After a connection without a result: once the last of the ten has been dealt with, the
  // server gives up.
  void after_connection() {
    // Both conditions matter: with ten accepted and one still open, that last one may yet carry
    // the real callback.
    if (running() && accepted == kCallbackMaxConnections && connections.empty()) {
      finish(std::nullopt, "Max connection attempts exceeded without receiving valid callback");
    }
  }
};

namespace {

using Impl = CallbackServer::Impl;

Outcome answer(const Impl& impl, const std::string& bytes, unsigned number) {
  Outcome out;
  // The peer closed without sending anything. The empty outcome means no answer, and the server
  // keeps waiting.
  if (bytes.empty()) return out;
  if (bytes.size() == kCallbackMaxRequestBytes && bytes.find('\n') == std::string::npos) {
    // Cut at the read limit, the token would be cut too and pass for the real one.
    KLOG_WARN(kAuthCallbackServerTarget, "Auth callback rejected: request line longer than {} bytes ({}/{})",
              kCallbackMaxRequestBytes, number, kCallbackMaxConnections);
    out.response = page_response("HTTP/1.1 400 Bad Request", auth_failure_page());
    return out;
  }
  const std::string text = util::to_valid_utf8(bytes);
  const auto words = request_line_words(text);
  // A preflight sets neither token nor error, so the server waits on for the real request, but the
  // connection still counts towards the limit.
  if (!words.empty() && util::ascii_lower(words[0]) == "options") {
    KLOG_DEBUG(kAuthCallbackServerTarget, "Auth callback: responding to CORS preflight ({}/{})", number,
               kCallbackMaxConnections);
    out.response = preflight_response();
    return out;
  }
  // Any other method is the callback; only the target's query is looked at.
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view{};
  // A missing state becomes an empty string and fails the comparison below like any wrong one. The
  // state is judged before the token, so a request that does not know it cannot end the server.
  const std::string state = query_value(target, "state").value_or("");
  std::string received = query_value(target, "token").value_or("");
  if (!same_state(state, impl.state)) {
    // Anything on this machine can reach the port: a stray or forged request must not end the
    // user's sign-in, so it is refused and the server waits on within its limits.
    KLOG_WARN(kAuthCallbackServerTarget, "Auth callback rejected: State parameter mismatch ({}/{})", number,
              kCallbackMaxConnections);
    out.response = page_response("HTTP/1.1 400 Bad Request", auth_failure_page());
  } else if (received.empty()) {
    out.response = page_response("HTTP/1.1 400 Bad Request", auth_failure_page());
    // The state was right, so this was the real callback and no better one is expected: unlike a
    // wrong state, this ends the wait.
    out.error = "Missing token parameter";
  } else {
    out.response = page_response("HTTP/1.1 200 OK", auth_success_page());
    out.token = std::move(received);
  }
  return out;
}

// Serves one connection. Connections are served side by side, so one that is slow to send (or
// never sends) holds up neither the others nor the real callback.
Task<void> serve_connection(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> conn) {
  conn->timer.expires_after(impl->read_timeout);
  // The timer is not stopped once the read succeeds, so the limit covers sending the answer too.
  // An error here means close() cancelled it.
  conn->timer.async_wait([conn](error_code ec) {
    if (ec) return;
    conn->timed_out = true;
    error_code ignored;
    (void)conn->socket.cancel(ignored);
  });
  ReadResult request = co_await read_request(conn->socket);
  // The server may have ended during the read; finish has then already closed and dropped this
  // connection.
  if (!impl->running()) co_return;

  Outcome outcome;
  if (conn->timed_out) {
    KLOG_DEBUG(kAuthCallbackServerTarget,
               "Auth callback: no request line within the time limit, connection closed ({}/{})", conn->number,
               kCallbackMaxConnections);
  } else if (request.error) {
    // One connection's failure is its own: the callback may be arriving on another one.
    KLOG_WARN(kAuthCallbackServerTarget, "Auth callback: Failed to read request: {} ({}/{})", error_text(request.error),
              conn->number, kCallbackMaxConnections);
  } else {
    outcome = answer(*impl, request.bytes, conn->number);
  }
  if (!outcome.response.empty()) {
    // The write's result is ignored on purpose of the flow below: a browser that leaves before the
    // page arrives does not cost the user a valid token.
    co_await asio::async_write(conn->socket, asio::buffer(outcome.response), kTuple);
    if (!impl->running()) co_return;
  }
  conn->close();
  // Must come before after_connection, which gives up only when the list is empty.
  impl->forget(conn);
  if (outcome.token) {
    KLOG_INFO(kAuthCallbackServerTarget, "Auth callback received successfully");
    impl->finish(std::move(outcome.token), std::nullopt);
  } else if (outcome.error) {
    impl->finish(std::nullopt, std::move(outcome.error));
  } else {
    impl->after_connection();
  }
}

// Running every task on the strand is what keeps Impl free of locks. The name is kept as a bare
// pointer until the task ends, so pass a string literal.
void spawn_on_strand(const std::shared_ptr<Impl>& impl, const char* name, Task<void> task) {
  asio::co_spawn(impl->strand, std::move(task), [name](std::exception_ptr e) {
    if (e) Runtime::report_escaped(name, e);
  });
}

Task<void> serve(std::shared_ptr<Impl> impl) {
  while (impl->running() && impl->accepted < kCallbackMaxConnections) {
    auto [accept_error, socket] = co_await impl->acceptor.async_accept(kTuple);
    // Checked before the error, because finish closes the acceptor and the aborted accept would
    // otherwise be taken for a failure.
    if (!impl->running()) co_return;
    if (accept_error) {
      impl->finish(std::nullopt, "Failed to accept connection: " + error_text(accept_error));
      co_return;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), impl->strand, ++impl->accepted);
    // Listed before its coroutine is spawned, so that finish can close it and after_connection
    // counts it as open.
    impl->connections.push_back(conn);
    spawn_on_strand(impl, "auth callback connection", serve_connection(impl, std::move(conn)));
  }
  // The tenth is in: nothing more is accepted while the last ones are served.
  error_code ignored;
  (void)impl->acceptor.close(ignored);
}

Task<void> expire(std::shared_ptr<Impl> impl, std::chrono::steady_clock::duration deadline) {
  // If the server ended before this coroutine first ran, the cancel in finish has already passed;
  // a wait begun now would keep Impl alive for the whole deadline.
  if (impl->finished) co_return;
  impl->timer.expires_after(deadline);
  auto [ec] = co_await impl->timer.async_wait(kTuple);
  if (!ec) impl->halt(Impl::End::Deadline);
}

}  // namespace

CallbackServer::CallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackServer::CallbackServer(CallbackServer&&) noexcept = default;
// Stops the server held so far before taking over the other. The moved-from object has no Impl, so
// port() and state() must not be called on it.
CallbackServer& CallbackServer::operator=(CallbackServer&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
CallbackServer::~CallbackServer() { stop(); }

std::uint16_t CallbackServer::port() const noexcept { return impl_->port; }
const std::string& CallbackServer::state() const noexcept { return impl_->state; }

// Copies the pointer so that a running wait keeps Impl alive by itself. A token is handed to one
// call only; the reason for getting none appears just in the log.
Task<std::optional<std::string>> CallbackServer::wait_for_token() {
  auto impl = impl_;
  auto [ec, token] = co_await impl->channel.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(token);
}

// Returns at once: the halt is posted to the strand and runs later. On a moved-from object the
// stopper is empty and nothing happens.
void CallbackServer::stop() {
  if (auto stop = stopper()) stop();
}

// The returned function owns a reference to Impl, so it may be called from any thread, even after
// the CallbackServer is gone. Late or repeated calls have no effect.
std::function<void()> CallbackServer::stopper() const {
  if (!impl_) return {};
  return [impl = impl_] { asio::post(impl->strand, [impl] { impl->halt(Impl::End::Stopped); }); };
}

Expected<CallbackServer, std::string> start_auth_callback_server(Runtime& rt,
                                                                 std::chrono::steady_clock::duration deadline,
                                                                 std::chrono::steady_clock::duration read_timeout) {
  auto impl = std::make_shared<Impl>(rt);
  error_code ec;
  // Port 0 lets the system pick a free port, which local_endpoint reports below.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Each step runs only if the one before left ec clear, so the check after listen reports the
  // first failure.
  if ((void)impl->acceptor.open(loopback.protocol(), ec); !ec) (void)impl->acceptor.bind(loopback, ec);
  if (!ec) (void)impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected("Failed to bind callback server: " + error_text(ec));
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return unexpected("Failed to get local addr: " + error_text(ec));
  impl->port = local.port();
  impl->state = util::uuid_v4();
  impl->read_timeout = read_timeout;

  spawn_on_strand(impl, "auth callback server", serve(impl));
  // The deadline runs from here, not from the call to wait_for_token.
  spawn_on_strand(impl, "auth callback deadline", expire(impl, deadline));
  KLOG_INFO(kAuthCallbackServerTarget, "Auth callback server listening on 127.0.0.1:{}", impl->port);
  return CallbackServer(std::move(impl));
}

// Built on first use and kept for the life of the program, so the returned view stays valid.
std::string_view auth_success_page() {
  static const std::string page = render_page("Authorization Complete", "#D4AF37", "&#10003;",
                                              "You can close this tab and return to the launcher.");
  return page;
}

std::string_view auth_failure_page() {
  static const std::string page =
      render_page("Authorization Failed", "#e74c3c", "&#10007;",
                  "Invalid or mismatched state parameter. Please try again from the launcher.");
  return page;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  // A second '?' ends the query: "/cb?state=s?x=1" gives only "state=s".
  query = query.substr(0, query.find('?'));
  std::optional<std::string> value;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The name must match exactly, and the first '=' splits the piece: "token=ab==" gives "ab==".
    // "token=" gives an empty string, while "token" alone gives nothing.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      // Overwrites an earlier match, so the last one wins: "token=a&token=b" gives "b". The value
      // is copied as it stands, without percent-decoding.
      value = std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return value;
}

}  // namespace kestro::session
