#pragma once

// The strict JSON kit: typed reading of records from text or from an already parsed value, and
// the compact, pretty and export writers. Records are declared in codec.hpp's terms.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/util/expected.hpp"

namespace kestro::json {

// Reads a whole document; only white space may follow it.
template <class T>
T read_text(std::string_view text) {
  Reader r(text, Mode::Text);
  T v = make_default<T>();
  Codec<T>::read(r, v);
  r.finish();
  return v;
}

template <class T>
Expected<T, Error> parse(std::string_view text) {
  try {
    return read_text<T>(text);
  } catch (const Error& e) {
    return unexpected(e);
  }
}

// The text that `from_value` reads: compact, object members in ascending byte order of their
// names (the order of nlohmann::json's objects).
std::string value_text(const nlohmann::json& value);

template <class T>
T read_value(const nlohmann::json& value) {
  const std::string text = value_text(value);
  Reader r(text, Mode::Value);
  T v = make_default<T>();
  Codec<T>::read(r, v);
  return v;
}

// Reads an already parsed value: members are visited in ascending byte order of their names,
// and errors carry no position.
template <class T>
Expected<T, Error> from_value(const nlohmann::json& value) {
  try {
    return read_value<T>(value);
  } catch (const Error& e) {
    return unexpected(e);
  }
}

// Compact text: no white space, members in declaration order. Throws Error only for a path
// that is not valid UTF-8.
template <class T>
std::string to_compact(const T& v) {
  Writer w(Style::Compact);
  Codec<T>::write(w, v);
  return w.take();
}

// Pretty text: two-space indent, no final line break.
template <class T>
std::string to_pretty(const T& v) {
  Writer w(Style::Pretty);
  Codec<T>::write(w, v);
  return w.take();
}

// The export form: a value whose objects list their members sorted by name.
template <class T>
nlohmann::json to_export(const T& v) {
  return nlohmann::json::parse(to_compact(v));
}

}  // namespace kestro::json
