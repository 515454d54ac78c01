/*
 * Takes an update from the unsigned feed to a replaced program in steps: create validates the
 * configuration, check reads the feed and settles what the signature file shows without the
 * package, download fetches and verifies the package in memory, and install verifies it again
 * before it replaces the program. A Release carries what the later steps need, including a refusal
 * that stops download before any request. The members are set at construction and the methods are
 * const, so no progress is kept between calls. Failures marked unverified concern the signature or
 * signed version; the others concern transport, unpacking or replacement.
 */
#include "core/updater/platform_updater.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transport.hpp"
#include "core/net/url.hpp"
#include "core/updater/feed.hpp"
#include "core/updater/installer.hpp"

namespace kestro::updater {

namespace {

// 1 << 20 is 1,048,576 bytes (1 MiB). check passes it to the body read, so the size of the feed
// document is bounded before it reaches the JSON parser.
constexpr std::uint64_t kMaxFeedBytes = 1u << 20;

// Transport security matters even though every package is signed: the feed's notes and version
// are shown to the user as they come. Plain http is only for a feed on this machine.
std::optional<std::string> feed_url_guard(const net::Url& url) {
  // The loopback exception holds for http alone: http to a loopback host passes, while http to
  // another host, or a third scheme even on loopback, gets the refusal text.
  if (url.scheme() == "https" || (url.scheme() == "http" && url.is_loopback())) return std::nullopt;
  return fmt::format("update URLs must use https: {}", net::redact_url_for_log(url));
}

// The release tooling writes the package's version into the signature's trusted comment as a
// "version:" field beside minisign's own ("timestamp:…<TAB>file:…"). The global signature covers
// that comment; the feed document is not signed, so its version alone could present an older
// signed package as a newer one.
constexpr std::string_view kVersionField = "version:";

// Splits the comment at spaces and tabs and takes the one field that starts with "version:". For
// "file:a.zip<TAB>version:1.5.0" the first pass skips "file:a.zip" and the second finds "1.5.0".
// Adjacent separators give empty fields, which match nothing. The text must already have passed
// the global signature check, since this function only reads it.
Expected<Version, std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string_view> found;
  while (!trusted_comment.empty()) {
    const auto end = trusted_comment.find_first_of(" \t");
    const auto field = trusted_comment.substr(0, end);
    if (field.starts_with(kVersionField)) {
      // A second version field is an error even when it repeats the first, so the result never
      // depends on which field is read first.
      if (found) return unexpected(std::string("the package's signature names more than one version"));
      found = field.substr(kVersionField.size());
    }
    // No separator left means this was the last field; without the break, npos + 1 would wrap to 0
    // and remove_prefix would leave the text as it was, looping forever.
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  if (!found) return unexpected(std::string("the package's signature names no version"));
  auto version = parse_version(*found);
  if (!version) return unexpected(fmt::format("the package's signature names no usable version: {}", version.error()));
  return version;
}

// Both clients share these options and differ only in the overall timeout. The guard matters most
// for packages: their URL comes from the feed, so create has no chance to check it.
std::shared_ptr<net::Client> make_client(std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::chrono::seconds(10);
  options.user_agent = net::kUserAgent;
  options.guard = feed_url_guard;
  return std::make_shared<net::Client>(std::move(options));
}

}  // namespace

PlatformUpdater::PlatformUpdater(UpdaterConfig config, MinisignPublicKey key, Version current,
                                 std::shared_ptr<net::Client> feed, std::shared_ptr<net::Client> packages)
    : config_(std::move(config)),
      key_(key),
      current_(std::move(current)),
      feed_client_(std::move(feed)),
      package_client_(std::move(packages)) {}

// Checks the endpoint, key and running version in that order and answers the first failure, so an
// updater that exists has all three in parsed form.
Expected<PlatformUpdater, std::string> PlatformUpdater::create(UpdaterConfig config) {
  auto url = net::Url::parse(config.endpoint);
  if (!url) return unexpected(fmt::format("invalid update endpoint: {}", url.error()));
  if (auto refused = feed_url_guard(*url)) return unexpected(std::move(*refused));
  auto key = parse_public_key(config.pubkey);
  if (!key) return unexpected(fmt::format("invalid public key: {}", key.error()));
  auto current = parse_version(config.current_version);
  if (!current) return unexpected(fmt::format("invalid running version: {}", current.error()));
  try {
    // The feed is a small document and gets 30 seconds; a package may be large and gets 30
    // minutes. Connecting is limited to 10 seconds for both.
    return PlatformUpdater(std::move(config), *key, std::move(*current), make_client(std::chrono::seconds(30)),
                           make_client(std::chrono::minutes(30)));
  } catch (const std::runtime_error& e) {
    return unexpected(std::string(e.what()));
  }
}

// Separates three outcomes: an error when the feed cannot be used, none when it offers nothing
// newer, and a release otherwise. A release that fails its signature checks is still answered,
// with refusal set, so that the caller can remember which one it was.
Task<Expected<std::optional<Release>, std::string>> PlatformUpdater::check() const {
  // Named first: GCC 12 mishandles a temporary with a destructor inside a co_await expression.
  net::Request request{"GET", config_.endpoint, {}, std::nullopt};
  auto response = co_await feed_client_->send(std::move(request));
  if (!response) co_return unexpected(response.error().description());
  if (response->status() < 200 || response->status() > 299) {
    co_return unexpected(fmt::format("the update feed answered status {}", response->status()));
  }
  auto body = co_await response->bytes(kMaxFeedBytes);
  if (!body) co_return unexpected(body.error().description());
  auto feed = json::parse<UpdateFeed>(*body);
  if (!feed) co_return unexpected(fmt::format("invalid update feed: {}", feed.error().text()));
  auto version = parse_version(feed->version);
  if (!version) co_return unexpected(fmt::format("invalid update feed: {}", version.error()));
  // An equal or older version ends here, before the platform lookup. A feed without a package for
  // this platform is therefore an error only when it announces something newer.
  if (compare_versions(*version, current_) <= 0) co_return std::optional<Release>{};
  const auto package = feed->platforms.find(std::string(feed_platform()));
  if (package == feed->platforms.end()) {
    co_return unexpected(fmt::format("the update feed has no package for {}", feed_platform()));
  }
  auto signature = base64_decode(package->second.signature);
  if (!signature) co_return unexpected(std::string("invalid update feed: the signature is not base64 text"));
  Release release;
  // The parsed version is written back as text, so later comparisons by string (with kept packages
  // and remembered refusals) use one form and not the feed's own spelling.
  release.version = version_text(*version);
  release.current_version = config_.current_version;
  release.notes = feed->notes;
  if (feed->pub_date) release.date = feed_date_text(*feed->pub_date);
  release.package_url = package->second.url;
  release.signature = std::move(*signature);
  // What the signature file tells without the package is checked before anyone fetches it.
  auto comment = check_signature_file(key_, release.signature);
  if (!comment) {
    release.refusal = std::move(comment.error());
  } else if (auto version_ok = check_signed_version(*comment, release.version); !version_ok) {
    release.refusal = std::move(version_ok.error());
  }
  co_return std::optional<Release>(std::move(release));
}

Task<Expected<std::string, UpdateFailure>> PlatformUpdater::download(const Release& release, ChunkCallback on_chunk,
                                                                     FinishCallback on_finish) const {
  // Marked unverified and answered without a request: fetching the package could not change what
  // its signature file already showed.
  if (release.refusal) co_return unexpected(UpdateFailure{*release.refusal, true});
  // These failures keep unverified at false, because a lost connection or a bad status says
  // nothing against the release itself.
  const auto failed = [](std::string text) { return unexpected(UpdateFailure{std::move(text)}); };
  net::Request request{"GET", release.package_url, {}, std::nullopt};
  auto response = co_await package_client_->send(std::move(request));
  if (!response) co_return failed(response.error().description());
  if (response->status() < 200 || response->status() > 299) {
    co_return failed(fmt::format("the package server answered status {}", response->status()));
  }
  const auto total = response->content_length();
  const auto too_large = fmt::format("the package is larger than {} MiB", kMaxPackageBytes >> 20);
  // An announced length over the cap saves the whole transfer. The length may be absent, so the
  // loop below also counts what arrives.
  if (total && *total > kMaxPackageBytes) co_return failed(too_large);
  std::string package;
  std::string chunk;
  while (true) {
    auto more = co_await response->read_chunk(chunk);
    if (!more) co_return failed(more.error().description());
    if (!*more) break;
    // Tested before appending, so package never grows past kMaxPackageBytes; a package of exactly
    // that size is still accepted.
    if (package.size() + chunk.size() > kMaxPackageBytes) co_return failed(too_large);
    package += chunk;
    if (on_chunk) on_chunk(chunk.size(), total);
  }
  if (on_finish) on_finish();
  if (auto checked = check_package(package, release.signature, release.version); !checked) {
    co_return unexpected(UpdateFailure{std::move(checked.error()), true});
  }
  co_return package;
}

Expected<void, std::string> PlatformUpdater::check_package(std::string_view package, std::string_view signature,
                                                           std::string_view announced) const {
  auto comment = verify_signature(key_, signature, package);
  if (!comment) return unexpected(comment.error());
  return check_signed_version(*comment, announced);
}

Expected<void, std::string> PlatformUpdater::check_signed_version(std::string_view trusted_comment,
                                                                  std::string_view announced) const {
  auto signed_as = signed_version(trusted_comment);
  if (!signed_as) return unexpected(signed_as.error());
  if (compare_versions(*signed_as, current_) <= 0) {
    return unexpected(fmt::format("the package is signed as version {}, which is not newer than the running {}",
                                  version_text(*signed_as), version_text(current_)));
  }
  auto feed_version = parse_version(announced);
  if (!feed_version || version_text(*feed_version) != version_text(*signed_as)) {
    return unexpected(fmt::format("the package is signed as version {}, but the update feed announced {}",
                                  version_text(*signed_as), announced));
  }
  return {};
}

// Verifies first, so that only checked bytes reach the unpacking. A failure there or in the
// replacement is not marked unverified, since the package itself was good.
Expected<void, UpdateFailure> PlatformUpdater::install(std::string_view package, std::string_view signature,
                                                       std::string_view version) const {
  if (auto checked = check_package(package, signature, version); !checked) {
    return unexpected(UpdateFailure{std::move(checked.error()), true});
  }
  auto program = program_from_package(package);
  if (!program) return unexpected(UpdateFailure{std::move(program.error())});
  auto replaced = replace_program(config_.install_target, *program);
  if (!replaced) return unexpected(UpdateFailure{std::move(replaced.error())});
  return {};
}

Task<Expected<void, UpdateFailure>> PlatformUpdater::download_and_install(Runtime& rt, const Release& release,
                                                                          ChunkCallback on_chunk,
                                                                          FinishCallback on_finish) const {
  auto package = co_await download(release, std::move(on_chunk), std::move(on_finish));
  if (!package) co_return unexpected(package.error());
  // The job owns the package bytes but only refers to the updater and the release; both must stay
  // alive until this task completes.
  auto job = [this, &release, bytes = std::move(*package)] {
    return install(bytes, release.signature, release.version);
  };
  co_return co_await rt.blocking(std::move(job));
}

}  // namespace kestro::updater
