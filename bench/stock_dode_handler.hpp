/*
 * Keeps one session, entered at construction, and answers calls about it from memory. connect and
 * the token calls look the session up under a shared lock and throw DodeError when it is unknown;
 * the other calls ignore their arguments and give a constant or do nothing. The map is not written
 * after construction, so calls from several connections can read it at once.
 */
#pragma once

// The reference for the games' RPC: what a stock server of the same interface needs for the same
// answers, the generated handler answering from a map under a lock.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DodeService.h"

namespace kestro::bench {

constexpr std::string_view kBenchToken = "bench-token-0123456789abcdef";

class StockHandler final : public kestro::dode::DodeServiceIf {
 public:
  // Token and account id are joined once here, so a token call only copies the result.
  explicit StockHandler(std::string session) { tokens_.emplace(std::move(session), std::string(kBenchToken) + "|42"); }
  void connect(std::string& r, const std::string&, const std::string&, int32_t, const std::string& hash) override {
    std::shared_lock lock(mu_);
    if (!tokens_.contains(hash)) throw kestro::dode::DodeError();
    r = hash;
  }
  void auth_getGameToken(std::string& r, const std::string& session, int32_t) override {
    std::shared_lock lock(mu_);
    const auto it = tokens_.find(session);
    if (it == tokens_.end()) throw kestro::dode::DodeError();
    r = it->second;
  }
  // Takes no lock itself, since the call it forwards to locks mu_ and one thread must not lock a
  // shared_mutex twice.
  void auth_getGameTokenWithWindowId(std::string& r, const std::string& s, int32_t g, int32_t) override {
    auth_getGameToken(r, s, g);
  }
  bool updater_isUpdateAvailable(const std::string&) override { return false; }
  void settings_get(std::string& r, const std::string&, const std::string&) override { r = "\"en\""; }
  void settings_set(const std::string&, const std::string&, const std::string&) override {}
  void userInfo_get(std::string& r, const std::string&) override { r = "{}"; }
  void release_restartOnExit(const std::string&) override {}
  void release_exitAndRepair(const std::string&) override {}
  void dodeVersion_get(std::string& r, const std::string&) override { r = "{}"; }
  bool dodeMustUpdate_get(const std::string&) override { return false; }
  void payArticle(const kestro::dode::OverlayPosition&, int32_t) override {}

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> tokens_;
};

}  // namespace kestro::bench
