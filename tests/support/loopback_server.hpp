#pragma once

// HTTP and HTTPS servers on 127.0.0.1 for tests, each on its own port (bound to port 0) and its
// own threads, started by the constructor and stopped and joined by the destructor.
//
//   LoopbackServer server(LoopbackServer::Tls::On);           // certificates: test_ca.hpp
//   server.route("GET", "/index.json", Reply::json(200, R"({"games":[]})"));
//   server.route_sequence("GET", "/flaky", {Reply::with_status(503), Reply::with_status(200)});
//   server.route("GET", "/files/*", [](const RecordedRequest& r) { return Reply::text(200, r.path); });
//   ... fetch server.url("/index.json") ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t");
//
// Routes are a table of (method, path) -> handler; areas add their own (content repository,
// news, status, update feed, the fake backend of fake_backend.hpp) to the same server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait_limits.hpp"

namespace kestro::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

struct HttpHeader {
  std::string name;
  std::string value;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  // As sent: "/path?query", or the absolute form "http://host/path" when it came through a proxy.
  std::string target;
  std::string path;   // the target's path, without the query
  std::string query;  // after "?", without it
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Where answers wait for the test, so that a test acts on a transfer under way however fast the
// network and however slow the test: an answer that reaches a closed hold sends nothing more
// until the test opens it (or lets some bytes through, or the server goes). A held answer holds
// no server thread, so any number of them may wait at once.
//
//   auto hold = std::make_shared<Hold>();    // closed
//   reply.hold = hold; reply.hold_at = 1000;  // the body stops after its first 1000 bytes
//   ... act while the transfer is under way ...
//   hold->open();                             // the rest comes
class Hold {
 public:
  explicit Hold(bool closed = true) : open_(!closed) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Lets the answers held here go on, and those that come later pass.
  void open();
  // Holds the answers that reach it from now on, and those past it at their next piece.
  void close();
  // Lets this many more bytes of the held bodies through (shared by them all), then holds again.
  void let_through(std::uint64_t bytes);
  // The answers that have reached it so far, held or let pass.
  std::size_t reached() const;

  // For the server: an answer comes to the hold; whether the hold is open; how many of `want`
  // bytes may go on now (all when open, else what was let through and not taken yet).
  void arrive();
  bool is_open() const;
  std::uint64_t take(std::uint64_t want);

 private:
  mutable std::mutex mu_;
  bool open_;
  std::uint64_t budget_ = 0;
  std::size_t reached_ = 0;
};

// What the server answers to one request.
struct Reply {
  int status = 200;
  std::vector<HttpHeader> headers;  // Content-Length is added unless given here
  std::string body;
  // Waits this long before answering, without holding a server thread.
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering.
  bool drop = false;
  // Streams this many bytes of pattern_bytes() instead of `body`, without holding them in memory.
  std::optional<std::uint64_t> generated_body;
  // Closes the connection after this many bytes of the body (the headers announce the whole); at
  // the body's size, once the whole body is sent.
  std::optional<std::uint64_t> cut_after;
  // With cut_after: sends nothing for this long before closing, as a stalled server does (with
  // unannounced_length and a cut at the body's size: after the body's last byte, before its end).
  std::chrono::milliseconds stall_before_cut{0};
  // Answers "Connection: close" and closes afterwards.
  bool close = false;
  // Sends no Content-Length: the body ends when the server closes the connection.
  bool unannounced_length = false;
  // Sends the body at this pace, in pieces of a twentieth of a second, without holding a thread.
  std::optional<std::uint64_t> bytes_per_second;
  // A 200 answer serves "Range: bytes=N-" as a file server does: 206 with the body from N on
  // (cut_after still counts from the body's start), 416 from its end on.
  bool byte_ranges = false;
  // Waits at `hold` (see Hold) once `hold_at` bytes of the body are sent, counted from the body's
  // start as cut_after is (an answer from beyond that point is held before its first byte), and
  // before a cut there; without hold_at, before its headers.
  std::shared_ptr<Hold> hold;
  std::optional<std::uint64_t> hold_at;

  static Reply with_status(int code);
  static Reply text(int code, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply json(int code, std::string body);
  static Reply dropped();
  Reply& with_header(std::string name, std::string value);
  Reply& with_delay(std::chrono::milliseconds d);
};

// Handlers run on the server's threads, possibly two at once, so they lock what they share. A
// handler that blocks holds one of the two server threads: an answer that waits for the test
// waits at a Hold instead.
using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  enum class Tls { Off, On };

  explicit LoopbackServer(Tls tls = Tls::Off);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  std::uint16_t port() const noexcept;
  bool tls() const noexcept;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string origin() const;
  // The origin followed by `target` ("/path?query").
  std::string url(std::string_view target) const;

  // `method` is "GET", "HEAD", ... or "*" for any; `path` is exact, or a prefix when it ends in
  // "*". Exact paths win over prefixes, longer prefixes over shorter ones, a named method over
  // "*". A route for the same method and path replaces the earlier one. Unrouted requests get 404.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);
  // Answers with the replies in turn; the last one repeats.
  void route_sequence(std::string method, std::string path, std::vector<Reply> replies);
  void remove_route(const std::string& method, const std::string& path);

  // The request log, in the order the requests were read (before they were answered).
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Accepted connections (TLS ones counted before the handshake).
  std::size_t connection_count() const;
  // The most requests under way at once (read, answer not yet sent whole) since the start or the
  // last clear_requests().
  std::size_t peak_concurrency() const;
  // Waits until at least `n` requests were read; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kInProcessWait.limit) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A route whose answers wait before their headers until the test releases them (at the latest
// when this goes), so a test can act while a request is under way.
class HeldRoute {
 public:
  HeldRoute(LoopbackServer& server, std::string method, std::string path, Reply reply);
  HeldRoute(const HeldRoute&) = delete;
  HeldRoute& operator=(const HeldRoute&) = delete;
  ~HeldRoute();
  void release();

 private:
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

// The deterministic bytes of a generated body, from `offset` on.
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

}  // namespace kestro::test
