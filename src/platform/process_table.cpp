/*
 * Reads process facts from /proc: read_proc_stat takes the parent pid and start time from one stat
 * file, and for_each_process walks the numeric entries and calls fn for those it could read.
 * Nothing is frozen meanwhile, so processes may start or end during the walk, and the pid given to
 * fn may already be gone.
 */
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestro::platform {

// The name in parentheses may hold anything, so the fields are counted from the last ')'. A
// process that ends between the open and the read fails the read (ESRCH).
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  std::string_view rest = std::string_view(line).substr(close + 1);
  ProcStat out;
  // Number of the last field passed; 2 is the name. In "7 (a) b) S 1 ..." the rest starts after
  // the last ')', so S becomes field 3 and 1 becomes field 4, the parent.
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    const auto end = rest.find(' ', pos);
    const std::string_view word = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    ++field;
    if (field == 4) {
      if (std::from_chars(word.data(), word.data() + word.size(), out.ppid).ec != std::errc{}) return std::nullopt;
    } else if (field == 22) {
      if (std::from_chars(word.data(), word.data() + word.size(), out.start_time).ec != std::errc{}) {
        return std::nullopt;
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // Reached when the line ends before field 22, so a half-filled result is not handed out.
  return std::nullopt;
}

void for_each_process(const std::function<void(pid_t, const ProcStat&)>& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    // Entries such as self or meminfo do not start with a number and are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    if (const auto stat = read_proc_stat(pid)) fn(pid, *stat);
  }
  ::closedir(d);
}

}  // namespace kestro::platform
