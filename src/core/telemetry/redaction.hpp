#pragma once

// What a text must lose before it leaves the machine (crash reports, the log copy, the
// diagnostic bundle, the configuration export): credentials, URLs beyond their host, and the
// user's home folder. Every export goes through redact_sensitive_text, so a secret one of them
// hides is hidden by all of them.

#include <string>
#include <string_view>

namespace kestro::telemetry {

inline constexpr std::string_view kRedacted = "<redacted>";

// A text with, in this order:
// - every URL with a scheme shortened to "scheme://host[:port]/..." (no user, path or query),
//   whatever KESTRO_LAUNCHER_LOG_FULL_URLS says;
// - the credential after "Bearer ";
// - the value of every credential key (is_credential_key) written as `k=v`, `k: v`, `"k": "v"`
//   or `\"k\":\"v\"`, and of a password written as `password v`; an Authorization value keeps
//   its scheme word ("Authorization: Basic <redacted>");
// - the query of a URL written without a scheme ("host/p?<redacted>");
// - user and password written before a host without a scheme ("<redacted>@host");
// - the home folder (redact_home_paths), percent-encoded too.
std::string redact_sensitive_text(std::string_view text);

// Whether a field of this name holds a credential, by one table (names ending in token, jwt,
// password, secret, apikey, ...; whole names such as pass, pwd and sig; the option --hash), in any
// case with "_", "-" and "." ignored: "refreshToken", "launcher_jwt", "X-Api-Key",
// "KESTRO_INTERNAL_SECRET", "Authorization", ...
bool is_credential_key(std::string_view name);

// Every occurrence of the user's home folder ($HOME, $USERPROFILE, $HOMEDRIVE$HOMEPATH, each also
// with forward slashes, trailing separators left out; any of its bytes may be percent-encoded)
// replaced by "<redacted>" where it is a whole path: "/root" is masked in "/root/x", "HOME=/root"
// and "%2Froot%2Fx", not in "/rootfs" or "/x/root".
// Blank values and a home that is the root folder are passed over.
std::string redact_home_paths(std::string_view text);

// Every non-overlapping occurrence of `pattern`, left to right, replaced by "<redacted>".
std::string replace_all(std::string_view text, std::string_view pattern);

// Every URL ("scheme://...") in a free text shortened to "scheme://host[:port]/...".
std::string redact_urls_in_text(std::string_view text);

}  // namespace kestro::telemetry
