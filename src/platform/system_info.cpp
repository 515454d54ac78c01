/*
 * Collects facts about the distribution, kernel, memory, processors and mounted volumes. The parse
 * functions work on text alone, while read_os_release, memory_info and mount_points feed them
 * files read whole by read_small_file. The mount functions form a chain: the list from
 * mount_points goes to covering_mount_point, and the mount it picks can be given to volume_space.
 * Nothing is cached, so each call asks the system again. Failure shows as an empty result, except
 * that logical_processors falls back to 1.
 */
#include "platform/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace kestro::platform {

namespace {

// Small files of the kernel and /etc: their size is not known before they are read.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit of `text`, not the bad bit of `in`, so it gives an empty
  // string and not none.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool is_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A value as the shell would read it: quoted parts lose their quotes, backslash escapes inside
// double quotes and outside quotes keep the escaped character. None for an unterminated quote.
std::optional<std::string> shell_value(std::string_view raw) {
  std::string out;
  // The quote character now open, or 0 outside quotes. Quoted and bare parts simply join: 'a b'c
  // gives a b followed directly by c.
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      // This branch comes before the closing-quote test, so an escaped double quote does not end
      // the value. A backslash that ends the text falls through and is kept.
      out += raw[++i];
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Passes each line without its line feed. Empty lines within the text are passed too, but a final
// line feed does not produce an extra empty one.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The kB figure of a "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view rest) {
  rest = trim_blanks(rest);
  std::uint64_t kib = 0;
  // Parsing stops at the first non-digit, so the unit is left unread: "16384 kB" gives 16384, and
  // 16384 * 1024 = 16777216 bytes.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  // Tested before multiplying, as unsigned arithmetic would wrap round to a small figure.
  if (kib > UINT64_MAX / 1024) return std::nullopt;
  return kib * 1024;
}

// The kernel writes blanks, tabs, line feeds and backslashes in mount points as three octal digits.
std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // i + 3 is the index of the last digit, so an escape that ends the field still counts.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Three bits a digit: \040 gives 4 * 8 = 32, a blank, and \134 gives 64 + 24 + 4 = 92, a
        // backslash.
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

// Lines that are not a proper assignment are skipped one by one, so a bad line does not cost the
// others. When a key occurs twice, the last valid value stays.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  for_each_line(text, [&](std::string_view line) {
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') return;
    const std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    for (char c : key) {
      if (!is_key_char(c)) return;
    }
    if (auto value = shell_value(line.substr(eq + 1))) values.insert_or_assign(std::string(key), std::move(*value));
  });
  return values;
}

std::map<std::string, std::string> read_os_release() {
  // The second path is tried only when the first cannot be read; an empty first file still decides
  // the result.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_small_file(path)) return parse_os_release(*text);
  }
  return {};
}

std::optional<KernelInfo> kernel_info() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return KernelInfo{names.release, names.machine};
}

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for_each_line(text, [&](std::string_view line) {
    // The offsets 9 and 13 are the lengths of the two labels, colon included.
    if (line.starts_with("MemTotal:")) total = meminfo_bytes(line.substr(9));
    if (line.starts_with("MemAvailable:")) available = meminfo_bytes(line.substr(13));
  });
  // Both figures are required; with either missing, memory_info turns to sysinfo.
  if (!total || !available) return std::nullopt;
  return MemoryInfo{*total, *available};
}

std::optional<MemoryInfo> memory_info() {
  if (auto text = read_small_file("/proc/meminfo")) {
    if (auto parsed = parse_meminfo(*text)) return parsed;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // The counts of sysinfo are in units of mem_unit bytes; a zero there would wipe out the figures,
  // so it counts as 1.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  // The sum lacks the page cache, which sysinfo does not report, so the available figure here is
  // usually lower than MemAvailable.
  return MemoryInfo{static_cast<std::uint64_t>(info.totalram) * unit,
                    (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit};
}

std::uint32_t logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; the result is at least 1, so it can serve as a divisor or thread
  // count.
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// Takes the second blank-separated field: "/dev/sda1 /home ext4 rw 0 0" gives "/home". Escapes are
// decoded after the split, because a decoded blank would cut the name in two.
std::vector<std::string> parse_mount_points(std::string_view text) {
  std::vector<std::string> mounts;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return;
    std::string_view rest = line.substr(first + 1);
    const std::size_t second = rest.find(' ');
    std::string_view field = rest.substr(0, second);
    if (field.empty()) return;
    mounts.push_back(decode_mount_escapes(field));
  });
  return mounts;
}

std::vector<std::string> mount_points() {
  if (auto text = read_small_file("/proc/self/mounts")) return parse_mount_points(*text);
  return {};
}

// Finds the longest mount point that contains the path, by text alone: symbolic links and ".." are
// not resolved. For "/home/user" among "/", "/home" and "/home/us" the answer is "/home", as
// "/home/us" ends inside a component. Trailing slashes are ignored in the comparison, but the
// entry is returned as listed.
std::optional<std::string> covering_mount_point(const std::vector<std::string>& mounts, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string* best = nullptr;
  std::size_t best_length = 0;
  for (const std::string& mount : mounts) {
    std::string_view m = mount;
    while (m.size() > 1 && m.back() == '/') m.remove_suffix(1);
    if (!m.starts_with('/') || !path.starts_with(m)) continue;
    // "/" covers everything; any other mount point must end where a component ends.
    const bool whole = m.size() == 1 || path.size() == m.size() || path[m.size()] == '/';
    if (!whole) continue;
    if (!best || m.size() >= best_length) {  // a later entry mounted over an earlier one wins
      best = &mount;
      best_length = m.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<VolumeSpace> volume_space(const std::string& mount_point) {
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, so free
  // and used space need not add up to the total. Widening before the product avoids overflow where
  // the counts are 32-bit.
  return VolumeSpace{static_cast<std::uint64_t>(vfs.f_bavail) * unit, static_cast<std::uint64_t>(vfs.f_blocks) * unit};
}

}  // namespace kestro::platform
