#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

// A game uid becomes one folder name under the data directory: it must not be empty, "." or
// "..", nor hold "/", "\", ":" or NUL, so that no uid reaches outside its own folder.
bool is_plain_folder_name(std::string_view name) noexcept;
// The same test as an invalid-input error that names the uid.
Expected<void, util::IoError> check_game_uid(std::string_view uid);

// A path that names a file inside a game's install folder: not empty, not absolute (after "\"
// is read as "/"), no drive prefix, no ".." component and no NUL.
bool is_contained_relative_path(std::string_view path) noexcept;

// `base` followed by each of `names` (plain relative names), the text std::filesystem::path's "/"
// would give. Built as text because "/" splits and copies every component of the path at each
// step, and a refresh builds a handful of these for every game.
std::string join_names(std::string_view base, std::initializer_list<std::string_view> names);

}  // namespace kestro::catalog
