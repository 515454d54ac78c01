#pragma once

// The device identity that every browser sign-in presents to the portal: a random device id kept
// in "device_id.txt" in the configuration folder, and a hash of the machine's identity computed
// afresh each time.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

inline constexpr std::string_view kDeviceIdentityLogTarget = "kestro_launcher_lib::services::device_identity";
inline constexpr std::string_view kDeviceIdFileName = "device_id.txt";
// Where the system keeps the machine's identity.
inline constexpr std::string_view kMachineIdFile = "/etc/machine-id";

// The stored device id (trimmed), or a new UUID v4 written to the file when there is none or it
// is blank. A file that holds anything but a UUID is renamed aside ("device_id.txt.invalid-<unix
// seconds>") and replaced the same way; one that is not a regular file is an error. The error texts are "Config
// directory not found", "Failed to read device ID: {}", "Failed to create config dir: {}" and "Failed to write device
// ID: {}".
//
// Creation holds an exclusive lock on the configuration folder, so callers that race (threads or
// processes) all end up with the one id that was written. Runs on the calling thread.
Expected<std::string, std::string> get_or_create_device_id_blocking();
// The same on the runtime's blocking pool.
Task<Expected<std::string, std::string>> get_or_create_device_id(Runtime& rt);

// The machine's identity text, the first available of: the machine id file (its content without
// the line break that ends it), COMPUTERNAME, HOSTNAME, "unknown-machine". A source that can be
// read at all counts, even when empty.
std::string machine_identity(const std::filesystem::path& machine_id_file = kMachineIdFile);

// SHA-256 of the machine's identity text as 64 lower-case hexadecimal digits. Never fails.
std::string compute_hwid_hash();

}  // namespace kestro::session
