#pragma once

// The news and server-status services on a loopback server, as the launcher addresses them:
//
//   GET /news/get?site=<site>&page=1&count=16    the site's news: a JSON array of items
//   GET /status/get?site=<site>                  the site's status: {"status", "online", ...}
//
// Each site answers what the test set for it (the last answer set); an unknown site gets 404.
// Point the launcher here with KESTRO_LAUNCHER_NEWS_URL=news_url() and
// KESTRO_LAUNCHER_STATUS_URL=status_url().

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_server.hpp"

namespace kestro::test {

class FakeFeeds {
 public:
  explicit FakeFeeds(LoopbackServer::Tls tls = LoopbackServer::Tls::Off);
  FakeFeeds(const FakeFeeds&) = delete;
  FakeFeeds& operator=(const FakeFeeds&) = delete;

  LoopbackServer& server() noexcept { return server_; }
  std::string news_url() const { return server_.url("/news/get"); }
  std::string status_url() const { return server_.url("/status/get"); }

  void set_news(const std::string& site, Reply reply);
  void set_status(const std::string& site, Reply reply);
  // Answers made per request (handlers run on the server's threads).
  void set_news(const std::string& site, Handler handler);
  void set_status(const std::string& site, Handler handler);

  // Requests read so far for each service.
  std::size_t news_requests() const;
  std::size_t status_requests() const;

 private:
  struct Answers {
    std::mutex mu;
    std::map<std::string, Handler> by_site;
    Reply answer(const RecordedRequest& r);
  };
  std::size_t count(std::string_view path) const;

  LoopbackServer server_;
  std::shared_ptr<Answers> news_ = std::make_shared<Answers>();
  std::shared_ptr<Answers> status_ = std::make_shared<Answers>();
};

// The form-decoded value of the first pair named `name` in a query string.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace kestro::test
