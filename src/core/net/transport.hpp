#pragma once

// The HTTP transport under every client of the launcher: libcurl transfers driven by one
// engine thread, awaited from coroutines without holding a thread. A request sent from one of the
// runtime's transfer threads (Runtime::transfer_executors) is driven on that thread instead, by
// an engine of its own: its answer then reaches its reader with no hand-over between threads. A request is sent with
// `Client::send`; its answer (`Response`) arrives once the headers are in, and its body is then
// read piece by piece or whole. Redirects are followed here, hop by hop, so that every target
// passes the client's URL guard and credentials never travel to another origin.
//
//   net::ClientOptions options;
//   options.timeout = std::chrono::seconds(30);
//   net::Client client(std::move(options));
//   auto response = co_await client.send(net::Request{"GET", url, {}, std::nullopt});
//   if (!response) ... response.error().description() ...
//   auto body = co_await response->bytes(4u << 20);   // read whole, at most 4 MiB
//
// Proxies come from the environment (http_proxy, https_proxy, all_proxy and their upper-case
// forms, except HTTP_PROXY); loopback hosts are always reached directly, and NO_PROXY/no_proxy
// adds more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/url.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::net {

struct Header {
  std::string name;
  std::string value;
};

// A request that did not produce an answer, or a body that could not be read.
class TransportError {
 public:
  enum class Kind {
    Builder,  // the URL does not parse or names a scheme other than http and https
    Refused,  // the client's URL guard refused the URL (the detail is its text)
    Connect,  // name resolution, connection, proxy
    Timeout,
    Tls,
    Redirect,  // a bad Location or too many redirects
    Body,      // the body broke off or could not be read
    Ended,     // the request's steering ended it (TransferSteering::end): no fault of the connection
    Decode,    // the body is not what the caller expected
    TooLarge,  // a body read whole is longer than its reader's limit
    Other,
  };

  TransportError(Kind kind, std::string detail, std::optional<Url> url = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), url_(std::move(url)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The URL the failure concerns, when the failure knows it.
  const std::optional<Url>& url() const noexcept { return url_; }
  // "error sending request for url (<redacted URL>): <detail>" when the URL is known, else the
  // detail alone.
  std::string description() const;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<Url> url_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as is; the caller names its Content-Type in `headers`.
  std::optional<std::string> body;
};

// Called for the first URL and for every redirect target before anything is sent; a text
// refuses the URL (TransportError::Kind::Refused with that text).
using UrlGuard = std::function<std::optional<std::string>(const Url&)>;

struct ClientOptions {
  // Whole request, body included; none waits for ever. Zero fails every request at once.
  std::optional<std::chrono::milliseconds> timeout;
  // Connection set-up; none leaves it to the whole-request limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A body that brings no byte for this long fails as a timeout (whole seconds; zero: never). The
  // speed is averaged over the last five seconds, so a stall after a fast start is noticed up to
  // five seconds later. A transfer held because its reader does not read does not count.
  std::optional<std::chrono::seconds> stall_timeout;
  std::optional<std::string> user_agent;
  UrlGuard guard;
  unsigned max_redirects = 10;
};

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

// Steers one request from any thread: made by its sender and given with it to Client::send, it
// reaches the request from the moment it is sent (every redirect's hop too), while it waits for its
// answer's headers as well as while its body is read. Ended, the request breaks off at once and its
// reader wakes with an Ended error (a request not sent yet is never sent): whoever ended it, a
// pause or a cancel, tells that from a failure of the connection. One steering serves one request.
class TransferSteering {
 public:
  void end() const;

 private:
  friend class Client;
  // Points the steering at the hop just made of its request, before it is submitted; false when
  // it was ended already, and the hop is not to be sent.
  bool follow(const std::shared_ptr<detail::Engine>& engine, const std::shared_ptr<detail::Transfer>& transfer) const;

  mutable std::mutex mu_;
  mutable bool ended_ = false;
  mutable std::weak_ptr<detail::Engine> engine_;
  mutable std::weak_ptr<detail::Transfer> transfer_;
};

// An answer whose headers have arrived. Its body streams in behind it; dropping the response
// before the body is read ends the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const noexcept { return status_; }
  const std::vector<Header>& headers() const noexcept { return headers_; }
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The URL that answered (after redirects).
  const Url& url() const noexcept { return url_; }
  // The announced length of the body, when there is one.
  std::optional<std::uint64_t> content_length() const;

  // Replaces `out` with the next piece of the body (its storage is reused); false at the end.
  Task<Expected<bool, TransportError>> read_chunk(std::string& out);
  // The rest of the body, read whole. A body longer than `max_bytes` (announced or found on the
  // way) is a TooLarge error and is not read further: every reader names the limit its answers
  // can need, so that no server can make the launcher hold an unbounded body. Bodies that are
  // streamed to disk use read_chunk, which has no limit.
  Task<Expected<std::string, TransportError>> bytes(std::uint64_t max_bytes);
  // bytes() as UTF-8, decoded by the charset of its Content-Type.
  Task<Expected<std::string, TransportError>> text(std::uint64_t max_bytes);

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer, Url url);
  void abandon() noexcept;

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  Url url_;
  int status_ = 0;
  std::vector<Header> headers_;
};

// A handle on the transport with fixed options. Copies share them; any number of requests may
// run at once from any thread.
class Client {
 public:
  // Throws std::runtime_error("Failed to create HTTP client") when the transport cannot start.
  explicit Client(ClientOptions options = {});

  // With `steering`, the request can be ended from any thread from the moment it is sent.
  Task<Expected<Response, TransportError>> send(Request request,
                                                std::shared_ptr<const TransferSteering> steering = nullptr) const;

  const ClientOptions& options() const noexcept { return *options_; }

 private:
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<const ClientOptions> options_;
};

// The TooLarge error of a body longer than `max_bytes`, as Response::bytes gives it, for readers
// that take a body piece by piece under a limit of their own.
TransportError body_too_large(std::uint64_t max_bytes);

// Hands the storage of a body read with read_chunk back to this thread's next transfers, which
// receive into it: a small body then takes no memory of its own. Small and very large storage is
// let go of, and each thread keeps only a few.
void recycle_body_buffer(std::string&& buffer) noexcept;

// Tests only: trust the certificates of this PEM bundle instead of the system's certificate
// file for every transfer started from now on (none: back to the system's). Production code
// never calls it. See tests/support/trust_test_ca.hpp.
void set_test_ca_bundle(std::optional<std::string> pem);

}  // namespace kestro::net
