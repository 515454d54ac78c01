/*
 * Answers news and status requests with whatever a test has set for the site named in the query.
 * Each service keeps its handlers in a map under its own lock; fixed replies are wrapped as
 * handlers, so both kinds take the same path through answer(). Answers may be changed while the
 * server is running.
 */
#include "support/fake_feeds.hpp"

#include <algorithm>

#include "core/webview/assets.hpp"

namespace kestro::test {

namespace {

// A "+" is a space; an escaped "%2B" stays a plus, since escapes are decoded after.
std::string form_decode(std::string_view s) {
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return webview::percent_decode(spaced);
}

}  // namespace

// Splits before decoding, so an escaped separator stays in the value: "site=a%26b&page=1" gives
// "a&b" for site. A name without "=" gives an empty string, while a missing name gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply FakeFeeds::Answers::answer(const RecordedRequest& r) {
  const auto site = query_value(r.query, "site");
  Handler handler;
  {
    // The lock covers only the lookup. The handler runs on a copy after it is released, so it may
    // set answers itself without deadlock.
    std::lock_guard lock(mu);
    if (site) {
      if (auto it = by_site.find(*site); it != by_site.end()) handler = it->second;
    }
  }
  return handler ? handler(r) : Reply::text(404, "unknown site");
}

FakeFeeds::FakeFeeds(LoopbackServer::Tls tls) : server_(tls) {
  // The route holds its own shared pointer, so the answers live as long as the handler does.
  server_.route("GET", "/news/get", [answers = news_](const RecordedRequest& r) { return answers->answer(r); });
  server_.route("GET", "/status/get", [answers = status_](const RecordedRequest& r) { return answers->answer(r); });
}

void FakeFeeds::set_news(const std::string& site, Reply reply) {
  set_news(site, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeFeeds::set_status(const std::string& site, Reply reply) {
  set_status(site, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeFeeds::set_news(const std::string& site, Handler handler) {
  std::lock_guard lock(news_->mu);
  news_->by_site.insert_or_assign(site, std::move(handler));
}

void FakeFeeds::set_status(const std::string& site, Handler handler) {
  std::lock_guard lock(status_->mu);
  status_->by_site.insert_or_assign(site, std::move(handler));
}

std::size_t FakeFeeds::count(std::string_view path) const {
  std::size_t n = 0;
  // Compares the path alone, so requests answered with 404 for an unknown site count too.
  for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

std::size_t FakeFeeds::news_requests() const { return count("/news/get"); }
std::size_t FakeFeeds::status_requests() const { return count("/status/get"); }

}  // namespace kestro::test
