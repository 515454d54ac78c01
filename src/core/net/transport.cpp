#include "core/net/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/net/charset.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/env.hpp"

namespace kestro::net {

namespace {

// A paused transfer holds at most about this much of its body until the reader catches up.
constexpr std::size_t kHighWater = 4u << 20;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kKeptConnections = 32;
// Handles kept for reuse: about as many as transfers run at once in a busy download.
constexpr std::size_t kIdleHandles = 32;

std::mutex g_ca_mu;
std::shared_ptr<const std::string> g_test_ca;

std::shared_ptr<const std::string> test_ca() {
  std::lock_guard lock(g_ca_mu);
  return g_test_ca;
}

// The proxy settings the environment names, read as they are now: a request sees a change at once,
// and the texts are built again only when a variable changed (every small file asks).
// HTTP_PROXY in upper case is not read: a web server's CGI environment sets it from a request
// header. Loopback hosts never go through a proxy; the environment may name more.
class ProxyEnvironment {
 public:
  // Reads the variables again; the texts below are as of the last call.
  void refresh() {
    bool changed = !read_;
    for (int i = 0; i < VarCount; ++i) {
      const char* v = std::getenv(kNames[i]);
      const std::string_view now = v ? std::string_view(v) : std::string_view();
      if (now != seen_[i]) {
        seen_[i] = now;
        changed = true;
      }
    }
    if (changed) rebuild();
  }

  // The proxy for URLs of this scheme; empty for none.
  const std::string& proxy_for(const Url& url) const { return url.scheme() == "https" ? https_ : http_; }
  const std::string& no_proxy() const { return no_proxy_; }
  // Changes with every change of the texts, and is never the same for two threads' texts.
  std::uint64_t generation() const { return generation_; }

 private:
  enum Var { Https, HttpsUpper, Http, All, AllUpper, No, NoUpper, VarCount };
  static constexpr const char* kNames[VarCount] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                                   "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

  void rebuild() {
    static std::atomic<std::uint64_t> generations{0};
    generation_ = ++generations;
    read_ = true;
    // The first of `vars` that is set and not empty.
    const auto first = [this](std::initializer_list<Var> vars) -> std::string_view {
      for (Var v : vars) {
        if (!seen_[v].empty()) return seen_[v];
      }
      return {};
    };
    https_ = first({Https, HttpsUpper, All, AllUpper});
    http_ = first({Http, All, AllUpper});
    no_proxy_ = "localhost,127.0.0.0/8,::1";
    if (const std::string_view extra = first({No, NoUpper}); !extra.empty()) {
      no_proxy_ += ',';
      no_proxy_ += extra;
    }
  }

  bool read_ = false;
  std::uint64_t generation_ = 0;
  std::string seen_[VarCount];
  std::string https_;
  std::string http_;
  std::string no_proxy_;
};

// Storage of bodies read before, kept by the thread that read them for its next transfers.
class SpareBodyBuffers {
 public:
  std::string take() noexcept {
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  void give(std::string&& buffer) noexcept {
    // A large body's storage is not held for the small ones that follow.
    if (buffer.capacity() < kSmallest || buffer.capacity() > kLargest || spare_.size() >= kKept) return;
    buffer.clear();
    try {
      if (spare_.capacity() == 0) spare_.reserve(kKept);
      spare_.push_back(std::move(buffer));
    } catch (...) {
      // Out of memory: the buffer goes as it would have gone.
    }
  }

 private:
  static constexpr std::size_t kSmallest = 256;
  static constexpr std::size_t kLargest = 64 * 1024;
  static constexpr std::size_t kKept = 8;
  std::vector<std::string> spare_;
};

SpareBodyBuffers& spare_body_buffers() {
  thread_local SpareBodyBuffers spare;
  return spare;
}

// One per thread that sets up transfers, so that none waits on another for it.
ProxyEnvironment& proxy_environment() {
  thread_local ProxyEnvironment env;
  return env;
}

// The request headers of every request that names none of its own. curl keeps no copy of a
// header list, so this one lives as long as the process.
const curl_slist* bare_request_headers() {
  static curl_slist* const list = [] {
    // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask for.
    curl_slist* l = curl_slist_append(nullptr, "Expect:");
    return l ? curl_slist_append(l, "Content-Type:") : nullptr;
  }();
  return list;
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::Kind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportError::Kind::Builder;
    default:
      return TransportError::Kind::Other;
  }
}

}  // namespace

std::string TransportError::description() const {
  if (url_) return fmt::format("error sending request for url ({}): {}", redact_url_for_log(*url_), detail_);
  return detail_;
}

void recycle_body_buffer(std::string&& buffer) noexcept { spare_body_buffers().give(std::move(buffer)); }

void set_test_ca_bundle(std::optional<std::string> pem) {
  std::lock_guard lock(g_ca_mu);
  g_test_ca = pem ? std::make_shared<const std::string>(std::move(*pem)) : nullptr;
}

namespace detail {

// What an easy handle was last set up for, when that was a GET without a body or headers of its
// own: a handle taken again for such a request of the same client, with the same proxy texts and
// trust, keeps its options and is given only the transfer's own (URL, callbacks' data, error
// buffer), instead of being reset and set up afresh (every text option a copy curl makes and
// frees again).
struct HandleSetup {
  std::shared_ptr<const ClientOptions> options;  // none: anything else, the handle is reset
  std::shared_ptr<const std::string> ca;
  std::uint64_t proxies = 0;  // ProxyEnvironment::generation()
  bool https = false;

  bool keeps(const HandleSetup& wanted) const noexcept {
    return options && options == wanted.options && ca == wanted.ca && proxies == wanted.proxies &&
           https == wanted.https;
  }
};

enum class WaitFor { Headers, Data };

// A suspended coroutine's completion handler, parked until the engine has news for it.
class Parked {
 public:
  virtual ~Parked() = default;
  // Queues the handler on the executor it was parked with.
  virtual void post() = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  ParkedHandler(Handler h, asio::any_io_executor ex) : handler_(std::move(h)), ex_(std::move(ex)) {}
  void post() override { asio::post(ex_, std::move(handler_)); }

 private:
  Handler handler_;
  asio::any_io_executor ex_;
};

// One transfer, shared by the engine thread (which owns the curl handle once it is submitted)
// and the coroutine that reads the answer.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // Set up before submission; afterwards touched by the engine thread only.
  CURL* easy = nullptr;
  HandleSetup setup;
  curl_slist* header_list = nullptr;
  std::string post_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  // Guarded by mu.
  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string buffer;
  bool paused = false;  // curl was told to stop taking the body
  bool ended = false;   // broken off by its steering (TransferSteering::end) before it was done
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_detail;
  std::unique_ptr<Parked> waiter;
  WaitFor wait_for = WaitFor::Headers;
  asio::execution_context* registered_in = nullptr;
  bool orphaned = false;  // the waiting coroutine's execution context is gone
};

bool ready(const Transfer& t, WaitFor what) {
  return what == WaitFor::Headers ? (t.headers_done || t.done) : (!t.buffer.empty() || t.done);
}

// Wakes the coroutine waiting on `t` when what it waits for has come. Posting happens under
// the transfer's lock, so it never races with the registry below marking the waiter orphaned.
void notify(Transfer& t) {
  std::lock_guard lock(t.mu);
  if (!t.waiter || t.orphaned || !ready(t, t.wait_for)) return;
  t.waiter->post();
  t.waiter.reset();
}

// Kept in every execution context whose coroutines wait on transfers. When the context shuts
// down it takes back the handlers still parked in transfers, so that the engine thread never
// posts into a context that no longer exists.
class WaitRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= sweep_at_) {
      std::erase_if(entries_, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, entries_.size() * 2);
    }
    entries_.push_back(t);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    std::vector<std::unique_ptr<Parked>> parked;
    for (const auto& w : entries) {
      if (auto t = w.lock()) {
        std::lock_guard lock(t->mu);
        t->orphaned = true;
        if (t->waiter) parked.push_back(std::move(t->waiter));
      }
    }
    // Destroying them ends the suspended coroutines, outside every lock.
    parked.clear();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Transfer>> entries_;
  std::size_t sweep_at_ = 64;
};

asio::execution_context::id WaitRegistry::id;

Task<void> wait_on(std::shared_ptr<Transfer> t, WaitFor what) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(t->mu);
      if (ready(*t, what)) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler, std::shared_ptr<Transfer> t, asio::any_io_executor ex, WaitFor what) {
          asio::execution_context& ctx = asio::query(ex, asio::execution::context);
          std::unique_lock lock(t->mu);
          if (t->registered_in != &ctx) {
            asio::use_service<WaitRegistry>(ctx).add(t);
            t->registered_in = &ctx;
          }
          if (t->orphaned) return;  // the context is going away; the coroutine ends with it
          if (ready(*t, what)) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          t->wait_for = what;
          t->waiter = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler), ex);
        },
        asio::use_awaitable, t, ex, what);
  }
}

// What every driver of a curl multi handle shares: the transfers it has taken, how they end, and
// the handles kept for reuse. Its curl calls are made on one thread at a time, the driver's.
class Engine {
 public:
  Engine() {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("Failed to create HTTP client");
    // Left to itself, curl keeps four idle connections for each transfer under way, so between
    // bursts of small requests (a catalogue's bundles, a download's files) it closes connections
    // it is about to open again. The few hosts the launcher talks to fit in a fixed number.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() {
    for (Idle& i : idle_) curl_easy_cleanup(i.easy);
    curl_multi_cleanup(multi_);
  }

  // A handle for a new transfer. One that ended before is taken when there is one: it keeps its
  // receive buffer, which would otherwise be allocated and released again (a quarter MiB, mapped
  // and unmapped) for every small object. `kept` tells whether it still has every option of
  // `wanted` (see HandleSetup); otherwise its options are back at their defaults.
  CURL* take_handle(const HandleSetup& wanted, bool& kept) {
    kept = false;
    Idle taken;
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.setup.keeps(wanted); });
        kept = it != idle_.rend();
        if (kept) std::iter_swap(it, idle_.rbegin());
        taken = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!taken.easy) return curl_easy_init();
    if (!kept) curl_easy_reset(taken.easy);
    return taken.easy;
  }

  virtual void submit(std::shared_ptr<Transfer> t) = 0;
  virtual void resume(std::shared_ptr<Transfer> t) = 0;
  virtual void cancel(std::shared_ptr<Transfer> t) = 0;

 protected:
  enum class Op { Add, Resume, Cancel };

  void apply(Op op, const std::shared_ptr<Transfer>& t) {
    const auto it = t->easy ? active_.find(t->easy) : active_.end();
    switch (op) {
      case Op::Add:
        // Ended between its submission and now: the cancel came first and found nothing to end.
        if (was_ended(*t)) {
          finish(*t, CURLE_ABORTED_BY_CALLBACK);
          return;
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(*t, CURLE_OUT_OF_MEMORY);
          return;
        }
        active_.emplace(t->easy, t);
        return;
      case Op::Resume:
        if (it != active_.end()) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
      case Op::Cancel:
        if (it != active_.end()) drop(t, CURLE_ABORTED_BY_CALLBACK);
        return;
    }
  }

  // After curl has worked: ends the finished transfers and wakes the readers that have news.
  void reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      const auto it = active_.find(m->easy_handle);
      if (it != active_.end()) drop(it->second, m->data.result);
    }
    for (auto& [easy, t] : active_) notify(*t);
  }

  void drop_all() {
    while (!active_.empty()) drop(active_.begin()->second, CURLE_ABORTED_BY_CALLBACK);
  }

  CURLM* multi_ = nullptr;

 private:
  // Detaches a transfer from curl and records how it ended. Takes `t` by value: the map entry
  // it may come from is erased here.
  void drop(std::shared_ptr<Transfer> t, CURLcode result) {
    active_.erase(t->easy);
    curl_multi_remove_handle(multi_, t->easy);
    give_back(t->easy, std::move(t->setup));
    t->easy = nullptr;
    finish(*t, result);
  }

  void give_back(CURL* easy, HandleSetup setup) {
    {
      std::lock_guard lock(idle_mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(Idle{easy, std::move(setup)});
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  static bool was_ended(Transfer& t) {
    std::lock_guard lock(t.mu);
    return t.ended;
  }

  static void finish(Transfer& t, CURLcode result) {
    {
      std::lock_guard lock(t.mu);
      t.done = true;
      t.result = result;
      if (result != CURLE_OK)
        t.error_detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(result));
    }
    notify(t);
  }

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // driver's thread only
  struct Idle {
    CURL* easy = nullptr;
    HandleSetup setup;
  };
  std::mutex idle_mu_;
  // Ended transfers' handles, kept for the next ones; released with the engine.
  std::vector<Idle> idle_;
};

// The thread that drives the transfers of every context but the transfer threads, through one
// curl multi handle for the process.
class ThreadEngine final : public Engine {
 public:
  static std::shared_ptr<ThreadEngine> shared() {
    static std::mutex mu;
    static std::weak_ptr<ThreadEngine> current;
    std::lock_guard lock(mu);
    if (auto e = current.lock()) return e;
    auto e = std::make_shared<ThreadEngine>();
    current = e;
    return e;
  }

  ThreadEngine() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      throw std::runtime_error("Failed to create HTTP client");
    }
  }

  ~ThreadEngine() override {
    {
      std::lock_guard lock(queue_mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  void submit(std::shared_ptr<Transfer> t) override { push(Op::Add, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) override { push(Op::Resume, std::move(t)); }
  void cancel(std::shared_ptr<Transfer> t) override { push(Op::Cancel, std::move(t)); }

 private:
  void push(Op op, std::shared_ptr<Transfer> t) {
    bool wake;
    {
      std::lock_guard lock(queue_mu_);
      // A queue that already holds commands has already woken the engine, which takes them all
      // at once: one wake-up per batch, not per request.
      wake = queue_.empty();
      queue_.emplace_back(op, std::move(t));
    }
    if (wake) curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::vector<std::pair<Op, std::shared_ptr<Transfer>>> commands;
      bool stopping;
      {
        std::lock_guard lock(queue_mu_);
        commands.swap(queue_);
        stopping = stopping_;
      }
      for (auto& [op, t] : commands) apply(op, t);
      if (stopping) {
        drop_all();
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      reap();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::thread thread_;
  std::mutex queue_mu_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> queue_;
  bool stopping_ = false;
};

// The driver of one transfer thread's own transfers, on that thread: curl is told of its sockets'
// readiness and its timer by the thread's context, so that a request, its answer and the reader
// that takes it all stay on the thread, with no hand-over and no wake-up between threads.
class LocalEngine final : public Engine {
 public:
  explicit LocalEngine(asio::io_context& io) : io_(io), timer_(std::in_place, io) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  void submit(std::shared_ptr<Transfer> t) override { on_thread(Op::Add, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) override { on_thread(Op::Resume, std::move(t)); }
  void cancel(std::shared_ptr<Transfer> t) override { on_thread(Op::Cancel, std::move(t)); }

  // The context is going away: every transfer ends as aborted and nothing of the context is kept.
  void stop() {
    stopped_ = true;
    drop_all();
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    timer_.reset();
  }

 private:
  // One socket curl asked to hear about.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t s) : fd(s), inode(inode_of(s)), descriptor(io, s) {}
    curl_socket_t fd;
    ino_t inode;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool act_queued = false;  // a hand-over of readiness found by arm() is queued
    bool gone = false;
  };

  void on_thread(Op op, std::shared_ptr<Transfer> t) {
    if (stopped_) return;
    if (io_.get_executor().running_in_this_thread()) {
      apply(op, t);
      return;
    }
    asio::post(io_, [this, op, t = std::move(t)] {
      if (!stopped_) apply(op, t);
    });
  }

  void act(curl_socket_t s, int flags) {
    if (stopped_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    reap();
  }

  // Waits for what curl wants of the socket. What is ready already is handed to curl at once: a
  // look costs one call, where a wait costs a change of the poller's registration and a turn
  // through it, and an answer on this machine's own network is often in before curl asks for it.
  void arm(const std::shared_ptr<Watch>& w) {
    if (w->gone || w->act_queued) return;
    const bool read = (w->wanted & CURL_POLL_IN) != 0 && !w->reading;
    const bool write = (w->wanted & CURL_POLL_OUT) != 0 && !w->writing;
    if (!read && !write) return;
    pollfd p{w->fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int flags = 0;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) flags |= CURL_CSELECT_IN;
      if ((p.revents & POLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((p.revents & POLLERR) != 0) flags |= CURL_CSELECT_ERR;
      w->act_queued = true;
      asio::post(io_, [this, w, flags] {
        w->act_queued = false;
        if (w->gone) return;
        act(w->fd, flags);
        arm(w);
      });
      return;
    }
    if (read) wait_for(w, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, w->reading);
    if (write) wait_for(w, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, w->writing);
  }

  // One wait for the socket to be ready in one direction; `waiting` is the watch's flag for it.
  void wait_for(const std::shared_ptr<Watch>& w, asio::posix::descriptor_base::wait_type direction, int flag,
                bool& waiting) {
    waiting = true;
    w->descriptor.async_wait(direction, [this, w, flag, &waiting](const boost::system::error_code& ec) {
      waiting = false;
      if (w->gone) return;
      // A wait cancelled because curl let go of the socket for a while is taken up again if curl
      // wants it back meanwhile; any other failure is curl's to find on the socket.
      if (ec != asio::error::operation_aborted) act(w->fd, flag);
      arm(w);
    });
  }

  // curl closes the socket itself: the descriptor lets go of it without closing it.
  static void forget(Watch& w) {
    w.gone = true;
    boost::system::error_code ec;
    (void)w.descriptor.cancel(ec);
    (void)w.descriptor.release();
  }

  // The inode of the open socket `s`, or 0.
  static ino_t inode_of(curl_socket_t s) {
    struct stat st {};
    return ::fstat(s, &st) == 0 ? st.st_ino : 0;
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto& self = *static_cast<LocalEngine*>(user);
    auto it = self.watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      // A connection between two transfers is let go of until the next one takes it up again:
      // its watch stays, idle, rather than leaving the context's poller and joining it again
      // for every small object.
      if (it != self.watches_.end()) {
        it->second->wanted = 0;
        boost::system::error_code ec;
        (void)it->second->descriptor.cancel(ec);
      }
      return 0;
    }
    // An idle watch whose socket curl closed meanwhile has its number taken by a new one: that is
    // watched afresh.
    if (it != self.watches_.end() && it->second->wanted == 0 && inode_of(s) != it->second->inode) {
      forget(*it->second);
      self.watches_.erase(it);
      it = self.watches_.end();
    }
    std::shared_ptr<Watch> w;
    if (it != self.watches_.end()) {
      w = it->second;
    } else {
      try {
        w = std::make_shared<Watch>(self.io_, s);
      } catch (const std::exception&) {
        return -1;
      }
      self.watches_.emplace(s, w);
    }
    // A wait already under way for a direction no longer wanted ends harmlessly: curl ignores
    // readiness it did not ask for.
    w->wanted = what;
    self.arm(w);
    return 0;
  }

  // curl names its next deadline afresh with every transfer it starts. The system's timer is moved
  // only when the deadline comes sooner than the timer goes off: going off early costs curl one
  // look at its timers, after which it names its deadline again (a run for its timers always ends
  // so), while moving the timer for every small object costs a cancelled wait and a system call.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<LocalEngine*>(user);
    if (!self.timer_) return 0;
    if (timeout_ms < 0) {
      self.timer_->cancel();
      self.timer_at_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // Due now: after this call returns (curl is not to be re-entered from its own callback),
      // without arming the system's timer.
      if (!self.kick_queued_) {
        self.kick_queued_ = true;
        asio::post(self.io_, [&self] {
          self.kick_queued_ = false;
          self.act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self.timer_at_ && *self.timer_at_ <= due) return 0;
    self.timer_at_ = due;
    self.timer_->expires_at(due);
    self.timer_->async_wait([&self, due](const boost::system::error_code& ec) {
      // A wait replaced by a sooner one, or cancelled, is over.
      if (ec || self.timer_at_ != due) return;
      self.timer_at_.reset();
      self.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& io_;
  std::atomic<bool> stopped_{false};
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_at_;  // when the timer goes off
  bool kick_queued_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

// Keeps a transfer thread's engine and stops it before the context's other services go.
class LocalEngineHolder : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LocalEngineHolder(asio::io_context& io) : asio::execution_context::service(io) {
    // The services the engine uses are made first, so that they are shut down after it.
    asio::posix::stream_descriptor probe(io);
    engine_ = std::make_shared<LocalEngine>(io);
  }
  const std::shared_ptr<LocalEngine>& engine() const noexcept { return engine_; }

 private:
  void shutdown() override { engine_->stop(); }
  std::shared_ptr<LocalEngine> engine_;
};

asio::execution_context::id LocalEngineHolder::id;

// The engine for a request sent from `ex`: its transfer thread's own, or none (the shared one).
std::shared_ptr<Engine> local_engine(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<runtime::TransferThread>(ctx)) return nullptr;
  return asio::use_service<LocalEngineHolder>(asio::use_service<runtime::TransferThread>(ctx).io()).engine();
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line = util::trim_ascii(std::string_view(data, n));
  std::lock_guard lock(t.mu);
  if (line.rfind("HTTP/", 0) == 0) {
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t.status = status;
    t.headers.clear();
  } else if (line.empty()) {
    // An interim (1xx) block is followed by the real one.
    if (t.status >= 200) t.headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.push_back(
        {std::string(util::trim_ascii(line.substr(0, colon))), std::string(util::trim_ascii(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::lock_guard lock(t.mu);
  if (t.buffer.size() >= kHighWater) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buffer.append(data, n);
  return n;
}

Expected<std::shared_ptr<Transfer>, TransportError> make_transfer(
    Engine& engine, const std::shared_ptr<const ClientOptions>& client_options, const Request& request,
    const Url& url) {
  const ClientOptions& options = *client_options;
  auto t = std::make_shared<Transfer>();
  t->buffer = spare_body_buffers().take();
  ProxyEnvironment& proxies = proxy_environment();
  proxies.refresh();
  const bool plain_get = request.method == "GET" && request.headers.empty() && !request.body;
  t->setup =
      HandleSetup{plain_get ? client_options : nullptr, test_ca(), proxies.generation(), url.scheme() == "https"};
  bool kept = false;
  t->easy = engine.take_handle(t->setup, kept);
  if (!t->easy) return unexpected(TransportError(TransportError::Kind::Other, "cannot start a transfer", url));
  CURL* e = t->easy;
  // curl keeps copies of the texts it is given, the body excepted.
  curl_easy_setopt(e, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (kept) return t;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // HTTP/1.1 only: reading a body at the reader's pace pauses the transfer, and that is the
  // protocol where pausing is proven here.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.stall_timeout && options.stall_timeout->count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout->count()));
  }
  if (options.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, proxies.proxy_for(url).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy().c_str());
  if (const auto& ca = t->setup.ca) {
    curl_blob blob{const_cast<char*>(ca->data()), ca->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }

  if (request.headers.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, bare_request_headers());
  } else {
    bool has_content_type = false;
    for (const auto& h : request.headers) {
      if (util::iequals_ascii(h.name, "content-type")) has_content_type = true;
      t->header_list = curl_slist_append(t->header_list, (h.name + ": " + h.value).c_str());
    }
    // As in bare_request_headers().
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      t->post_body = request.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data());
    }
  }
  return t;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return util::iequals_ascii(h.name, n); });
  });
}

}  // namespace

}  // namespace detail

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer, Url url)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), url_(std::move(url)) {}

Response::Response(Response&& other) noexcept
    : engine_(std::move(other.engine_)),
      transfer_(std::move(other.transfer_)),
      url_(std::move(other.url_)),
      status_(other.status_),
      headers_(std::move(other.headers_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abandon();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    url_ = std::move(other.url_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { abandon(); }

void Response::abandon() noexcept {
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lock(transfer_->mu);
    done = transfer_->done;
  }
  try {
    if (!done) engine_->cancel(transfer_);
  } catch (...) {
    // Out of memory while queueing: the transfer then runs to its end or its time-out.
  }
  transfer_.reset();
  engine_.reset();
}

bool TransferSteering::follow(const std::shared_ptr<detail::Engine>& engine,
                              const std::shared_ptr<detail::Transfer>& transfer) const {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  engine_ = engine;
  transfer_ = transfer;
  return true;
}

void TransferSteering::end() const {
  std::shared_ptr<detail::Transfer> t;
  std::shared_ptr<detail::Engine> engine;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    t = transfer_.lock();
    engine = engine_.lock();
  }
  if (!t || !engine) return;
  {
    std::lock_guard lock(t->mu);
    if (t->done) return;
    t->ended = true;
  }
  engine->cancel(t);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (util::iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto v = header("content-length");
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 19)
    return std::nullopt;
  return std::stoull(*v);
}

Task<Expected<bool, TransportError>> Response::read_chunk(std::string& out) {
  auto t = transfer_;
  auto engine = engine_;
  if (!t) co_return false;
  co_await detail::wait_on(t, detail::WaitFor::Data);
  bool resume = false;
  std::optional<TransportError> error;
  {
    std::lock_guard lock(t->mu);
    if (!t->buffer.empty()) {
      out.clear();
      out.swap(t->buffer);
      resume = t->paused;
      t->paused = false;
    } else if (t->result != CURLE_OK && t->ended) {
      error.emplace(TransportError::Kind::Ended, "the request was ended while its body was read");
    } else if (t->result != CURLE_OK) {
      error.emplace(TransportError::Kind::Body, "error reading a body from connection: " + t->error_detail);
    } else {
      out.clear();
      co_return false;
    }
  }
  if (error) co_return unexpected(std::move(*error));
  if (resume) engine->resume(t);
  co_return true;
}

TransportError body_too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::string limit = max_bytes >= kMiB && max_bytes % kMiB == 0 ? fmt::format("{} MiB", max_bytes / kMiB)
                                                                       : fmt::format("{} bytes", max_bytes);
  return TransportError(TransportError::Kind::TooLarge, "response body larger than " + limit);
}

Task<Expected<std::string, TransportError>> Response::bytes(std::uint64_t max_bytes) {
  const auto announced = content_length();
  if (announced && *announced > max_bytes) co_return unexpected(body_too_large(max_bytes));
  std::string body;
  if (announced) body.reserve(static_cast<std::size_t>(*announced));
  std::string chunk;
  for (;;) {
    auto more = co_await read_chunk(chunk);
    if (!more) co_return unexpected(std::move(more.error()));
    if (!*more) break;
    // Dropping the response on the way out ends the transfer.
    if (chunk.size() > max_bytes - body.size()) co_return unexpected(body_too_large(max_bytes));
    if (body.empty()) {
      body.swap(chunk);
    } else {
      body += chunk;
    }
  }
  co_return body;
}

Task<Expected<std::string, TransportError>> Response::text(std::uint64_t max_bytes) {
  auto body = co_await bytes(max_bytes);
  if (!body) co_return unexpected(std::move(body.error()));
  co_return decode_body_text(*body, header("content-type"));
}

Client::Client(ClientOptions options)
    : engine_(detail::ThreadEngine::shared()), options_(std::make_shared<const ClientOptions>(std::move(options))) {}

Task<Expected<Response, TransportError>> Client::send(Request request,
                                                      std::shared_ptr<const TransferSteering> steering) const {
  using Kind = TransportError::Kind;
  auto engine = engine_;
  const auto ex = co_await asio::this_coro::executor;
  if (auto local = detail::local_engine(ex)) engine = std::move(local);
  const auto options = options_;
  std::string url_text = std::move(request.url);
  for (unsigned hop = 0;; ++hop) {
    auto url = Url::parse(url_text);
    if (!url) co_return unexpected(TransportError(Kind::Builder, "builder error: " + url.error()));
    if (options->guard) {
      if (auto refusal = options->guard(*url)) co_return unexpected(TransportError(Kind::Refused, std::move(*refusal)));
    }
    if (!url->is_http_or_https())
      co_return unexpected(TransportError(Kind::Builder, "URL scheme is not allowed", *url));
    if ((options->timeout && options->timeout->count() == 0) ||
        (options->connect_timeout && options->connect_timeout->count() == 0)) {
      co_return unexpected(TransportError(Kind::Timeout, "operation timed out", *url));
    }
    auto transfer = detail::make_transfer(*engine, options, request, *url);
    if (!transfer) co_return unexpected(std::move(transfer.error()));
    auto t = *transfer;
    if (steering && !steering->follow(engine, t)) {
      co_return unexpected(TransportError(Kind::Ended, "the request was ended before it was sent", *url));
    }
    engine->submit(t);
    Response response(engine, t, *url);
    co_await detail::wait_on(t, detail::WaitFor::Headers);
    {
      std::lock_guard lock(t->mu);
      if (!t->headers_done && t->ended) {
        co_return unexpected(TransportError(Kind::Ended, "the request was ended before its answer came", *url));
      }
      if (!t->headers_done) {
        const CURLcode rc = t->result == CURLE_OK ? CURLE_GOT_NOTHING : t->result;
        const std::string detail = t->result == CURLE_OK ? std::string(curl_easy_strerror(rc)) : t->error_detail;
        co_return unexpected(TransportError(kind_of(rc), detail, *url));
      }
      response.status_ = t->status;
      // Headers that come later (trailers) are not read: the answer's are taken, not copied.
      response.headers_ = std::move(t->headers);
    }
    const auto location = response.header("location");
    if (!detail::is_redirect(response.status_) || !location) co_return response;

    if (hop >= options->max_redirects) co_return unexpected(TransportError(Kind::Redirect, "too many redirects", *url));
    auto next = url->resolve(*location);
    if (!next) co_return unexpected(TransportError(Kind::Redirect, "invalid redirect location: " + next.error(), *url));
    const int status = response.status_;
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      detail::remove_headers(request.headers, {"content-type", "content-length"});
    }
    if (!next->same_origin(*url)) {
      // A body kept across a 307/308 may carry a token (a refresh token, a sign-in proof): it
      // never goes to another origin.
      if (request.body) {
        co_return unexpected(
            TransportError(Kind::Redirect, "refusing to resend a request body to another origin", *url));
      }
      detail::remove_headers(request.headers, {"authorization", "cookie", "proxy-authorization"});
    }
    url_text = next->text();
  }
}

}  // namespace kestro::net
