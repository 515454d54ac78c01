/*
 * Maps key and value calls onto files: autostart_folder turns the key into a folder, entry_path
 * adds the file name made from the value's name, and the methods then work on that path.
 * set_string writes the data twice, once as an Exec line for the session and once under a private
 * key; read_string looks at the private key alone, so a changed Exec line does not alter what is
 * read back. Nothing is kept between calls, and open_key merely checks access. In a folder that
 * does not exist yet, create_key has to come before set_string.
 */
#include "platform/startup_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/persist/atomic_file.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::platform {

namespace {

// Our own key in the entry: the value's data exactly as it was set, so reading gives it back.
constexpr std::string_view kDataKey = "X-Kestro-Registry-Value";
// An autostart entry is a handful of short lines.
constexpr std::uint64_t kEntryMaxBytes = 64 * 1024;

// Escapes of a Desktop Entry string value.
std::string escape_string_value(std::string_view s) {
  // A raw line feed would end the entry's line and let the rest be read as another key.
  // Backslashes are doubled as well, so a backslash followed by "n" in the data is not mistaken
  // for a line feed on the way back.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading blank would be taken for the space around '='.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string unescape_string_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // An unknown escape keeps both characters, so nothing of the text is lost.
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

bool needs_exec_quoting(std::string_view arg) {
  // Without quotes an empty argument would disappear from the command line.
  if (arg.empty()) return true;
  for (char c : arg) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '"':
      case '\'':
      case '\\':
      case '>':
      case '<':
      case '~':
      case '|':
      case '&':
      case ';':
      case '$':
      case '*':
      case '?':
      case '#':
      case '(':
      case ')':
      case '`':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string exec_argument(std::string_view arg) {
  // Percent signs are doubled whether or not quotes follow. That adds no character from the
  // quoting list, so the test below can look at the original argument.
  std::string literal;
  for (char c : arg) {
    if (c == '%') literal += '%';  // not a field code
    literal += c;
  }
  if (!needs_exec_quoting(arg)) return literal;
  std::string quoted = "\"";
  for (char c : literal) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Expected<std::filesystem::path, util::IoError> entry_path(std::string_view key, std::string_view name) {
  auto folder = autostart_folder(key);
  if (!folder) return unexpected(folder.error());
  return *folder / autostart_file_name(name);
}

}  // namespace

Expected<std::filesystem::path, util::IoError> autostart_folder(std::string_view key) {
  if (key == kRunKey) {
    auto roaming = util::roaming_app_data_dir();
    // Whatever kept the folder from being found, callers see ENOENT.
    if (!roaming) return unexpected(util::IoError::with_kind(ENOENT, "autostart folder not found"));
    return *roaming / "autostart";
  }
  // An empty name would put entries in the working folder.
  if (key.empty()) return unexpected(util::IoError::from_errno(ENOENT));
  // Taken as it stands, so a relative key is resolved against the working folder.
  return std::filesystem::path(key);
}

// Different names can share a file: "My App" and "my-app" both give "my-app.desktop", and the
// later write replaces the earlier. A slash becomes "-", so a name cannot lead out of the folder.
// Bytes are mapped singly, so a two-byte UTF-8 letter gives "--".
std::string autostart_file_name(std::string_view value_name) {
  std::string out;
  for (char c : value_name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += c;
    } else {
      out += '-';
    }
  }
  return out + ".desktop";
}

std::string desktop_exec_value(std::string_view command_line) {
  std::string_view program = command_line;
  // The size test keeps a lone quote, which is both first and last character, from being taken for
  // a pair. Blanks do not split the rest: it is one program path.
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
    program = program.substr(1, program.size() - 2);
  // Quoting comes first and string escaping second, since a reader undoes them in the opposite
  // order. The path /a$b becomes "/a\$b" and then "/a\\$b" in the file.
  return escape_string_value(exec_argument(program));
}

Expected<void, util::IoError> AutostartRegistry::open_key(std::string_view key, KeyAccess access) {
  auto folder = autostart_folder(key);
  if (!folder) return unexpected(folder.error());
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(util::IoError::from_errno(ENOTDIR));
  // Search permission is needed in both cases, as entries are reached by path through the folder.
  const int mode = access == KeyAccess::Read ? (R_OK | X_OK) : (W_OK | X_OK);
  if (::access(folder->c_str(), mode) != 0) return unexpected(util::IoError::from_errno(errno));
  return {};
}

Expected<std::string, util::IoError> AutostartRegistry::read_string(std::string_view key, std::string_view name) {
  auto path = entry_path(key, name);
  if (!path) return unexpected(path.error());
  auto text = persist::read_file_if_exists(*path, kEntryMaxBytes);
  if (!text) return unexpected(text.error());
  if (!*text) return unexpected(util::IoError::from_errno(ENOENT));
  // The value lives in the main group; an entry without our key holds no string value.
  std::string_view rest = **text;
  bool in_main_group = false;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      // Each group header switches this anew, so the key is ignored in other groups, such as one
      // for an action.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group || !line.starts_with(kDataKey)) continue;
    std::string_view after = line.substr(kDataKey.size());
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    // The prefix test also matches longer keys that begin with ours; only blanks may stand before
    // the equals sign, which rules those out.
    if (after.empty() || after.front() != '=') continue;
    after.remove_prefix(1);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    return unescape_string_value(after);
  }
  // Differs from the ENOENT of a missing file, so a caller can tell an entry without our key from
  // no entry.
  return unexpected(util::IoError::with_kind(ENODATA, "the entry holds no launcher value"));
}

Expected<void, util::IoError> AutostartRegistry::delete_value(std::string_view key, std::string_view name) {
  auto path = entry_path(key, name);
  if (!path) return unexpected(path.error());
  // Deleting an absent value is an error, ENOENT, and not a silent success.
  if (::unlink(path->c_str()) != 0) return unexpected(util::IoError::from_errno(errno));
  return {};
}

Expected<void, util::IoError> AutostartRegistry::create_key(std::string_view key) {
  auto folder = autostart_folder(key);
  if (!folder) return unexpected(folder.error());
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so repeated calls succeed.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return unexpected(util::IoError::from_errno(ec.value()));
  return {};
}

Expected<void, util::IoError> AutostartRegistry::set_string(std::string_view key, std::string_view name,
                                                            std::string_view data) {
  auto path = entry_path(key, name);
  if (!path) return unexpected(path.error());
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry += escape_string_value(name);
  entry += "\nExec=";
  entry += desktop_exec_value(data);
  entry += "\nTerminal=false\n";
  entry += kDataKey;
  entry += '=';
  // The original command line, with any surrounding quotes, goes here; the Exec line has lost them
  // and could not give it back.
  entry += escape_string_value(data);
  entry += '\n';
  return persist::write_store_file(*path, entry, kEntryMaxBytes, persist::AtomicWriteOptions{.create_parent = false});
}

}  // namespace kestro::platform
