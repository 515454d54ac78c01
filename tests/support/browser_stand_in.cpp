/*
 * Acts as the browser in sign-in tests: it notes each address it is given and, depending on the
 * mode, fetches it in the background. The noted addresses and finished visits sit in one record
 * behind a mutex, and each addition wakes the threads waiting on it.
 */
#include "support/browser_stand_in.hpp"

#include "core/net/transport.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::test {

struct BrowserStandIn::Record {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> opened;
  std::vector<Visit> visits;
};

namespace {

// Both parameters are taken by value because the coroutine can outlive the caller's string.
Task<void> visit_address(std::shared_ptr<BrowserStandIn::Record> record, std::string address) {
  BrowserStandIn::Visit v;
  v.address = address;
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(20);
  net::Client client(std::move(options));
  // Named first: GCC 12 mishandles a braced temporary inside a co_await expression.
  net::Request request{"GET", address, {}, std::nullopt};
  auto response = co_await client.send(std::move(request));
  if (!response) {
    v.error = response.error().description();
  } else {
    v.status = response->status();
    v.final_url = response->url().text();
    // The limit is 1,048,576 bytes. When the read fails the body stays empty, but status and final
    // address are kept.
    auto body = co_await response->bytes(1u << 20);
    if (body) v.body = std::move(*body);
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lock(record->mu);
  record->visits.push_back(std::move(v));
  record->changed.notify_all();
}

}  // namespace

BrowserStandIn::BrowserStandIn(Mode mode) : mode_(mode), record_(std::make_shared<Record>()) {}

Task<Expected<void, std::string>> BrowserStandIn::open(Runtime& rt, const std::string& url) {
  {
    std::lock_guard lock(record_->mu);
    record_->opened.push_back(url);
    record_->changed.notify_all();
  }
  if (mode_ == Mode::Fail) co_return unexpected(std::string("no browser here"));
  if (mode_ == Mode::Follow) visit(rt, url);
  co_return Expected<void, std::string>{};
}

void BrowserStandIn::visit(Runtime& rt, const std::string& url) {
  rt.spawn("browser stand-in", visit_address(record_, url));
}

std::vector<std::string> BrowserStandIn::opened() const {
  std::lock_guard lock(record_->mu);
  return record_->opened;
}

std::vector<BrowserStandIn::Visit> BrowserStandIn::wait_for_visits(std::size_t n,
                                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(record_->mu);
  // The condition is checked before sleeping, so visits that ended earlier count. After a time-out
  // the list can be shorter than n.
  record_->changed.wait_for(lock, timeout, [&] { return record_->visits.size() >= n; });
  return record_->visits;
}

}  // namespace kestro::test
