#pragma once

// What the machine says about itself: the operating system's name and version, the kernel, the
// processor architecture and count, the physical memory and the mounted volumes. Every query reads
// the system afresh; a figure the system does not give is left out rather than guessed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// The key-value lines of an os-release file ("NAME=value", values optionally quoted with the
// shell's single or double quotes and backslash escapes); comments, blank lines and malformed
// lines are skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// /etc/os-release, else /usr/lib/os-release, parsed; empty when neither can be read.
std::map<std::string, std::string> read_os_release();

struct KernelInfo {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
std::optional<KernelInfo> kernel_info();

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// /proc/meminfo's MemTotal and MemAvailable; the kernel's own figures when that file has none.
std::optional<MemoryInfo> memory_info();
// "MemTotal" and "MemAvailable" of a /proc/meminfo text, in bytes.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// Logical processors online (at least 1).
std::uint32_t logical_processors();

// The mount points of a /proc/self/mounts text, in its order, with the kernel's octal escapes
// ("\040" for a blank) decoded.
std::vector<std::string> parse_mount_points(std::string_view text);
// The mount points of this process's mount table; empty when it cannot be read.
std::vector<std::string> mount_points();

// The longest of `mounts` that is a whole-component prefix of the absolute path `path`: "/"
// covers every absolute path, "/mnt/a" covers "/mnt/a" and "/mnt/a/b" but not "/mnt/ab". None
// when `path` is not absolute or nothing covers it.
std::optional<std::string> covering_mount_point(const std::vector<std::string>& mounts, std::string_view path);

struct VolumeSpace {
  std::uint64_t available_bytes = 0;  // free to unprivileged users
  std::uint64_t total_bytes = 0;
};
std::optional<VolumeSpace> volume_space(const std::string& mount_point);

}  // namespace kestro::platform
