/*
 * Runs a scripted HTTP or HTTPS server on a loopback port, with coroutines on two threads. The
 * accept loop starts one session per connection, and a session reads requests in turn, logs each
 * one, looks up its handler and sends the resulting Reply with its delays, holds, pacing and cuts.
 * The log, routes and counters are shared between those threads and the test under one mutex,
 * while each Hold has its own. Waiting answers are suspended on timers, so they occupy no thread.
 * The port is bound and the accept loop queued before the threads start, and the threads are
 * joined before the I/O objects go.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/util/env.hpp"
#include "support/test_ca.hpp"

namespace kestro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Makes an awaited operation return its error code as a value instead of throwing, so a client
// that hangs up simply ends the session's coroutine.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kPatternPeriod = 65521;  // prime, so a shifted copy never lines up by chance
// The largest single write, 1 MiB, and also the length by which the pattern block extends past one
// period.
constexpr std::size_t kWriteSize = 1 << 20;
// How often an answer held at a Hold looks whether it may go on.
constexpr std::chrono::milliseconds kHoldLook{10};

// One period of pseudo-random bytes followed by a repeat of them 1 MiB long. A piece of up to
// kWriteSize bytes can therefore start anywhere in the period and be sent as one contiguous range
// without wrapping. It is built once, on first use, and shared read-only afterwards.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(kPatternPeriod + kWriteSize, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat after very few steps.
      b[i] = static_cast<char>(x >> 24);
    }
    for (std::size_t i = kPatternPeriod; i < b.size(); ++i) b[i] = b[i - kPatternPeriod];
    return b;
  }();
  return block;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return util::iequals_ascii(h.name, name); });
}

struct Route {
  Handler handler;
};

// A sequence of replies shared by the handler copies of one route.
struct Sequence {
  std::mutex mu;
  std::vector<Reply> replies;
  std::size_t next = 0;
};

RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view rest = r.target;
  if (rest.rfind("http://", 0) == 0 || rest.rfind("https://", 0) == 0) {
    const auto authority = rest.find("//") + 2;
    const auto slash = rest.find('/', authority);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  const auto q = rest.find('?');
  r.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(rest.substr(q + 1));
  for (const auto& field : req) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  r.body = req.body();
  return r;
}

// `body_size` is what remains from the range start, not what a cut will leave: the announced
// length has to exceed the sent bytes for the client to notice a truncated body.
std::string head_text(const Reply& reply, std::uint64_t body_size) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reason.empty() ? std::string("Unknown") : std::string(reason)) + "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  if (!has_header(reply.headers, "content-length") && !reply.unannounced_length) {
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  if (reply.close || reply.unannounced_length) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The start of a "Range: bytes=N-" request, the only form the launcher sends.
std::optional<std::uint64_t> range_start(const RecordedRequest& req) {
  const auto range = req.header("range");
  constexpr std::string_view kUnit = "bytes=";
  if (!range || !range->starts_with(kUnit) || !range->ends_with('-')) return std::nullopt;
  // Both tests above passed, so the value has at least seven characters and the subtraction cannot
  // wrap. "bytes=-" leaves no digits and is refused below, as is "bytes=5x-"; the request then
  // gets the full answer.
  const std::string_view digits = std::string_view(*range).substr(kUnit.size(), range->size() - kUnit.size() - 1);
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return start;
}

// Where the body sent for `req` begins: the start of its range when `reply` serves ranges (turned
// into a partial answer, or 416 past the end), else 0.
std::uint64_t serve_range(const RecordedRequest& req, Reply& reply, std::uint64_t size) {
  // For a body of 1000 bytes, "bytes=400-" becomes 206 with "bytes 400-999/1000" and 600 bytes to
  // send. A start of 1000 becomes 416, and returning the size leaves an announced length of 0 and
  // nothing to send.
  const auto start = reply.byte_ranges && reply.status == 200 ? range_start(req) : std::nullopt;
  if (!start) return 0;
  if (*start >= size) {
    reply.status = 416;
    reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return size;
  }
  reply.status = 206;
  reply.headers.push_back({"Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" +
                                                std::to_string(size)});
  return *start;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Reply Reply::with_status(int code) {
  Reply r;
  r.status = code;
  return r;
}

Reply Reply::text(int code, std::string body, std::string content_type) {
  Reply r;
  r.status = code;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

Reply Reply::json(int code, std::string body) { return text(code, std::move(body), "application/json"); }

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Reply& Reply::with_delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// Yields the same bytes the server streams at that offset of a generated body, so a resumed
// download can be compared piece by piece. Offset 65530 starts at position 9 of the block, since
// the pattern repeats every 65521 bytes.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
  const std::string& block = pattern_block();
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const std::size_t start = static_cast<std::size_t>((offset + out.size()) % kPatternPeriod);
    const std::size_t n = std::min(length - out.size(), kWriteSize);
    out.append(block, start, n);
  }
  return out;
}

// The flag, port and TLS context are set before the threads start and stay unchanged while they
// run, so they are read without a lock.
struct LoopbackServer::Impl {
  bool tls = false;
  std::uint16_t port = 0;
  // The TLS context outlives the io_context, whose destruction ends the sessions using it.
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  // Guards the routes, the log and the counters below. It is held only for short steps, never
  // across a handler call or a co_await.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> log;
  std::size_t connections = 0;
  std::size_t in_flight = 0;
  std::size_t peak_in_flight = 0;

  // Counts one request as under way from its reading to the end of its answer.
  struct InFlight {
    Impl* impl;
    explicit InFlight(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mu);
      impl->peak_in_flight = std::max(impl->peak_in_flight, ++impl->in_flight);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      std::lock_guard lock(impl->mu);
      --impl->in_flight;
    }
  };

  // Copies the handler under the lock and calls it outside, so a slow handler does not block the
  // other thread, a handler may itself use the server's public methods, and a route may be
  // replaced while its old handler still runs. A standard exception from the handler becomes a 500
  // answer.
  Reply dispatch(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      handler = find(req);
    }
    if (!handler) return Reply::text(404, "no route for " + req.method + " " + req.path);
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("handler failed: ") + e.what());
    }
  }

  // Caller holds mu.
  Handler find(const RecordedRequest& req) const {
    const Handler* best = nullptr;
    int best_rank = -1;
    for (const auto& [key, route] : routes) {
      const auto& [method, path] = key;
      if (method != "*" && method != req.method) continue;
      int rank;
      if (!path.empty() && path.back() == '*') {
        const std::string_view prefix(path.data(), path.size() - 1);
        if (req.path.compare(0, prefix.size(), prefix) != 0) continue;
        rank = static_cast<int>(prefix.size()) * 2;
      } else {
        if (path != req.path) continue;
        rank = 1 << 24;
      }
      if (method != "*") rank += 1;
      if (rank > best_rank) {
        best_rank = rank;
        best = &route.handler;
      }
    }
    return best ? *best : Handler{};
  }

  void note(RecordedRequest r) {
    {
      std::lock_guard lock(mu);
      log.push_back(std::move(r));
    }
    changed.notify_all();
  }

  // Waits at `hold` while it lets nothing through: with `want` 0 (before the headers or a cut)
  // until it opens, else until some of `want` bytes may go, and answers how many. A look now and
  // then, on the connection's own executor, holds no thread.
  static asio::awaitable<std::uint64_t> pass(Hold& hold, std::uint64_t want) {
    asio::steady_timer look(co_await asio::this_coro::executor);
    for (;;) {
      // Bytes granted by let_through do not help here: with no body bytes to spend them on, only
      // an open hold lets the answer pass.
      if (want == 0 && hold.is_open()) co_return 0;
      if (want > 0) {
        if (const std::uint64_t n = hold.take(want); n > 0) co_return n;
      }
      look.expires_after(kHoldLook);
      co_await look.async_wait(kTupleAwaitable);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Kept across requests because a read may pick up the start of the next request, which would
    // be lost with a buffer per request. The parser, in contrast, serves one message and is made
    // anew each round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows uploads of up to 256 MiB, well above Beast's default limit for request bodies.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTupleAwaitable);
      if (ec) co_return;
      const bool keep_alive = parser.get().keep_alive();
      RecordedRequest req = record(parser.get());
      // Counted before the request is logged, so a test woken by wait_for_requests already finds
      // it in the peak. The count drops when this iteration's scope ends, on any of the early
      // returns as well.
      InFlight counted(this);
      note(req);
      Reply reply = dispatch(req);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(kTupleAwaitable);
      }
      // The wait before the headers comes after the delay and before the drop check, so a dropped
      // answer can be delayed or held first and then close the connection.
      if (reply.hold && !reply.hold_at) {
        reply.hold->arrive();
        co_await pass(*reply.hold, 0);
      }
      if (reply.drop) co_return;
      const std::uint64_t size = reply.generated_body ? *reply.generated_body : reply.body.size();
      const std::uint64_t from = serve_range(req, reply, size);
      const std::string head = head_text(reply, size - from);
      if (auto [e, w] = co_await asio::async_write(stream, asio::buffer(head), kTupleAwaitable); e) co_return;
      // A HEAD answer carries the same headers, including the length, but skips the body along
      // with its pacing, body hold and cut.
      if (req.method != "HEAD") {
        const std::uint64_t limit = std::min(size, reply.cut_after.value_or(size));
        // At 1,000,000 bytes per second a piece is 50,000 bytes. Rates below 20 would round down
        // to an empty piece and never advance, hence the minimum of 1.
        const std::uint64_t piece =
            reply.bytes_per_second ? std::max<std::uint64_t>(*reply.bytes_per_second / 20, 1) : kWriteSize;
        // The pace counts from the start, or from where a hold let the body go on.
        auto paced_from = std::chrono::steady_clock::now();
        std::uint64_t paced_sent = from;
        std::uint64_t sent = from;  // where the next byte lies in the whole body
        // Where the body waits at its hold, and whether it has come there.
        const std::optional<std::uint64_t> hold_at = reply.hold ? reply.hold_at : std::nullopt;
        bool at_hold = false;
        while (sent < limit) {
          if (reply.bytes_per_second) {
            // Each deadline is computed from the starting point, not from the previous piece, so
            // small delays do not add up: at 1000 bytes per second the piece after the first 100
            // bytes is due at 100 ms.
            const auto due =
                paced_from +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(sent - paced_sent) / static_cast<double>(*reply.bytes_per_second)));
            asio::steady_timer pace(stream.get_executor(), due);
            co_await pace.async_wait(kTupleAwaitable);
          }
          std::size_t n_write = static_cast<std::size_t>(std::min<std::uint64_t>({limit - sent, kWriteSize, piece}));
          if (hold_at && sent < *hold_at) {
            // Shortens the piece to end exactly at the hold. With hold_at 1000 and a 1 MiB piece,
            // the first write is 1000 bytes and the next round finds the answer at the hold.
            n_write = static_cast<std::size_t>(std::min<std::uint64_t>(n_write, *hold_at - sent));
          } else if (hold_at) {
            // Past the hold point every piece asks again, so closing the hold later stops the body
            // once more, but the answer is counted as arrived just once.
            if (!std::exchange(at_hold, true)) reply.hold->arrive();
            if (!reply.hold->is_open()) {
              n_write = static_cast<std::size_t>(co_await pass(*reply.hold, n_write));
              // Restarts the pace here; otherwise the time spent held would count as lag and the
              // rest would go out in a burst.
              paced_from = std::chrono::steady_clock::now();
              paced_sent = sent;
            }
          }
          // The second full piece of a generated body starts at 1048576 % 65521 = 240 in the
          // block. Capping writes at kWriteSize keeps the read inside the block.
          const char* data =
              reply.generated_body ? pattern_block().data() + (sent % kPatternPeriod) : reply.body.data() + sent;
          if (auto [e, w] = co_await asio::async_write(stream, asio::buffer(data, n_write), kTupleAwaitable); e)
            co_return;
          sent += n_write;
        }
        // When the hold lies at the cut, the loop ends on reaching that byte and has no further
        // round in which to wait, so the wait happens here. Only opening the hold ends it.
        if (hold_at && !at_hold && *hold_at <= sent && reply.cut_after && *reply.cut_after == sent) {
          reply.hold->arrive();
          co_await pass(*reply.hold, 0);
        }
        // A cut beyond the body's size is ignored and the connection may serve further requests. A
        // cut at or below it ends the session, and with that the connection, even if a range began
        // past the cut and no body byte was sent.
        if (reply.cut_after && *reply.cut_after <= size) {
          if (reply.stall_before_cut.count() > 0) {
            asio::steady_timer stall(stream.get_executor(), reply.stall_before_cut);
            co_await stall.async_wait(kTupleAwaitable);
          }
          co_return;
        }
      }
      // Without an announced length the close is the only sign of the body's end, so such a
      // connection cannot be reused.
      if (reply.close || reply.unannounced_length || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    if (!tls) {
      co_await serve(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTupleAwaitable); ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection runs on a strand of its own; the acceptor has one too.
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(*io), kTupleAwaitable);
      if (ec) {
        // Closing the acceptor ends the loop; any other failed accept is skipped so that later
        // clients are still served.
        if (!acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      // Read on its own line because the call's arguments may be evaluated in either order, and
      // the session takes over the socket.
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

// The acceptor listens as soon as it is constructed, so clients may connect before the threads
// run. The accept loop must be queued before them, because run() returns at once when a context
// has no work.
LoopbackServer::LoopbackServer(Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls == Tls::On;
  if (impl_->tls) {
    const auto& certs = test_certificates();
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    impl_->ssl->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  }
  impl_->io = std::make_unique<asio::io_context>();
  impl_->acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*impl_->io),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) {
    impl_->threads.emplace_back([io = impl_->io.get()] { io->run(); });
  }
}

// Stopping leaves suspended sessions where they are and makes run() return, so the threads can be
// joined. A handler still executing delays the join until it returns. The acceptor goes before the
// context it is registered with.
LoopbackServer::~LoopbackServer() {
  asio::post(impl_->acceptor->get_executor(), [a = impl_->acceptor.get()] {
    boost::system::error_code ec;
    (void)a->close(ec);
  });
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->acceptor.reset();
  // Done here and not left to member destruction: suspended sessions hold InFlight objects that
  // lock mu, and mu is declared after io, so it would already be gone.
  impl_->io.reset();  // ends the open sessions
}

std::uint16_t LoopbackServer::port() const noexcept { return impl_->port; }
bool LoopbackServer::tls() const noexcept { return impl_->tls; }

std::string LoopbackServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackServer::url(std::string_view target) const { return origin() + std::string(target); }

void LoopbackServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(handler)};
}

void LoopbackServer::route(std::string method, std::string path, Reply reply) {
  // Each request gets its own copy of the reply, which serve_range may then alter freely. A Hold
  // in it is shared by all the copies.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// With replies 503 and 200, the requests get 503, 200, 200 and so on. The position lives behind a
// shared pointer because dispatch copies the handler for each request and every copy must advance
// the same counter.
void LoopbackServer::route_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  auto seq = std::make_shared<Sequence>();
  seq->replies = std::move(replies);
  // An empty list would make size() - 1 wrap around below, so it is given one 404 reply.
  if (seq->replies.empty()) seq->replies.push_back(Reply::with_status(404));
  route(std::move(method), std::move(path), [seq](const RecordedRequest&) {
    std::lock_guard lock(seq->mu);
    const std::size_t i = std::min(seq->next, seq->replies.size() - 1);
    ++seq->next;
    return seq->replies[i];
  });
}

void LoopbackServer::remove_route(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.erase({method, path});
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  // Requests still being answered keep counting, so the new peak starts at their number and not at
  // zero. The connection count is left alone.
  impl_->peak_in_flight = impl_->in_flight;
}

std::size_t LoopbackServer::peak_concurrency() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak_in_flight;
}

void Hold::open() {
  std::lock_guard lock(mu_);
  open_ = true;
}

void Hold::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

// Grants add up, and closing or opening the hold does not reset them: what is unused stays
// available to bodies that reach the closed hold later.
void Hold::let_through(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  budget_ += bytes;
}

std::size_t Hold::reached() const {
  std::lock_guard lock(mu_);
  return reached_;
}

void Hold::arrive() {
  std::lock_guard lock(mu_);
  ++reached_;
}

bool Hold::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Checks and takes in one locked step, so two answers cannot spend the same bytes. With 300
// granted and 1000 wanted it returns 300, then 0 until more is granted. An open hold grants
// everything and leaves the budget untouched.
std::uint64_t Hold::take(std::uint64_t want) {
  std::lock_guard lock(mu_);
  if (open_) return want;
  const std::uint64_t n = std::min(want, budget_);
  budget_ -= n;
  return n;
}

HeldRoute::HeldRoute(LoopbackServer& server, std::string method, std::string path, Reply reply) {
  reply.hold = hold_;
  // Clears any position in the body, since with one set the headers would go out before the wait.
  reply.hold_at.reset();
  server.route(std::move(method), std::move(path), std::move(reply));
}

// Opening the hold frees answers still waiting. The route stays registered and shares ownership of
// the hold, so later requests to it pass straight through.
HeldRoute::~HeldRoute() { release(); }

void HeldRoute::release() { hold_->open(); }

int free_loopback_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so nothing reserves the port for
  // the caller.
  const asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace kestro::test
