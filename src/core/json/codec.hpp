#pragma once

// Typed reading and writing of JSON records.
//
// A record is declared next to its struct by an ADL hook that lists its members once:
//
//   constexpr auto json_record(const InstallLocation*) {
//     using R = InstallLocation;
//     return json::record<R>("InstallLocation", json::field("id", &R::id), ...);
//   }
//
// and an enumeration by `json_enum(const E*)` returning `json::enumeration<E>(...)`. A record's
// defaults are its default member initialisers, or `json_default(const T*)` when declared.
//
// Member presence follows three rules:
//   required  — absent: "missing field"; null: a type error unless the member is optional.
//   optional  — absent or null: the default (std::optional members: none). In the array form
//               the element must still be there. The default for std::optional members.
//   defaulted — absent (also off the end of the array form): the default; null: a type error
//               unless the member is optional.
// A member marked `.omit_empty()` (a list or a text) is left out of written records when empty.

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/ordered_map.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/util/utf8.hpp"

namespace kestro::json {

template <class T, class Enable = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
enum class Nulls : std::uint8_t { Inherit, Write, Omit };

template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;
  Member Owner::*member;
  Presence presence;
  Nulls nulls = Nulls::Inherit;
  std::string_view alias{};
  bool empty_omitted = false;

  constexpr Field required() const { return with_presence(Presence::Required); }
  constexpr Field optional() const { return with_presence(Presence::Optional); }
  constexpr Field defaulted() const { return with_presence(Presence::Defaulted); }
  // Also read under another name (the first name is the one written).
  constexpr Field or_alias(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
  // An empty std::optional member is written as null / left out, whatever the record says.
  constexpr Field write_null() const { return with_nulls(Nulls::Write); }
  constexpr Field omit_null() const { return with_nulls(Nulls::Omit); }
  constexpr Field omit_empty() const {
    Field f = *this;
    f.empty_omitted = true;
    return f;
  }

 private:
  constexpr Field with_presence(Presence p) const {
    Field f = *this;
    f.presence = p;
    return f;
  }
  constexpr Field with_nulls(Nulls n) const {
    Field f = *this;
    f.nulls = n;
    return f;
  }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return {name, member, is_optional_v<Member> ? Presence::Optional : Presence::Required};
}

template <class T, class... Fields>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fields...> fields;
  // Empty std::optional members are left out of written records unless this is set.
  bool nulls_written = false;

  static constexpr std::size_t size = sizeof...(Fields);

  constexpr RecordDesc write_nulls() const {
    RecordDesc d = *this;
    d.nulls_written = true;
    return d;
  }
};

template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner_type, T> && ...), "every field must belong to the record");
  return {name, std::tuple<Fields...>(fields...)};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> values;
};

template <class E, class... Values>
constexpr auto enumeration(std::string_view name, Values... values) {
  return EnumDesc<E, sizeof...(Values)>{name, {values...}};
}

template <class T>
concept DeclaredRecord = requires {
  json_record(static_cast<const T*>(nullptr));
};
template <class T>
concept DeclaredEnum = requires {
  json_enum(static_cast<const T*>(nullptr));
};
template <class T>
concept HasDefaultHook = requires {
  json_default(static_cast<const T*>(nullptr));
};

template <class T>
T make_default() {
  if constexpr (HasDefaultHook<T>) {
    return json_default(static_cast<const T*>(nullptr));
  } else {
    return T{};
  }
}

namespace detail {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_one_of(const std::string_view* names, std::size_t count);
[[noreturn]] void unknown_variant(Reader& r, std::string_view found, const std::string_view* names, std::size_t count);
// "struct Name with N elements"
std::string struct_with_elements(std::string_view name, std::size_t count);
void write_json_value(Writer& w, const nlohmann::json& v);

template <class Owner, class Member>
void read_member(Reader& r, Owner& out, const Field<Owner, Member>& f) {
  if (r.peek() == ValueKind::Null) {
    if constexpr (is_optional_v<Member>) {
      r.read_null();
      (out.*f.member).reset();
      return;
    } else {
      if (f.presence == Presence::Optional) {
        r.read_null();
        return;
      }
    }
  }
  Codec<Member>::read(r, out.*f.member);
}

template <class T, class Desc, std::size_t... I>
void read_member_at(Reader& r, T& out, const Desc& d, std::size_t index, std::index_sequence<I...>) {
  (void)((index == I ? (read_member(r, out, std::get<I>(d.fields)), true) : false) || ...);
}

template <class Desc, std::size_t... I>
constexpr auto field_names(const Desc& d, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(d.fields).name...};
}
template <class Desc, std::size_t... I>
constexpr auto field_aliases(const Desc& d, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(d.fields).alias...};
}
template <class Desc, std::size_t... I>
constexpr auto field_presences(const Desc& d, std::index_sequence<I...>) {
  return std::array<Presence, sizeof...(I)>{std::get<I>(d.fields).presence...};
}

template <class Owner, class Member>
bool member_written(const Field<Owner, Member>& f, const Owner& v, bool record_writes_nulls) {
  if constexpr (is_optional_v<Member>) {
    if (!(v.*f.member).has_value()) {
      if (f.nulls == Nulls::Write) return true;
      if (f.nulls == Nulls::Omit) return false;
      return record_writes_nulls;
    }
  }
  if constexpr (requires(const Member& m) { m.empty(); }) {
    if (f.empty_omitted && (v.*f.member).empty()) return false;
  }
  return true;
}

}  // namespace detail

// ---- records ----

template <DeclaredRecord T>
struct Codec<T> {
  static constexpr auto desc = json_record(static_cast<const T*>(nullptr));
  static constexpr std::size_t N = decltype(desc)::size;
  static constexpr auto names = detail::field_names(desc, std::make_index_sequence<N>{});
  static constexpr auto aliases = detail::field_aliases(desc, std::make_index_sequence<N>{});
  static constexpr auto presences = detail::field_presences(desc, std::make_index_sequence<N>{});

  static std::string expected() { return fmt::format("struct {}", desc.name); }

  static std::size_t find(std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key || (!aliases[i].empty() && aliases[i] == key)) return i;
    }
    return N;
  }

  // Reads a whole record; members it does not hold take the record's own defaults.
  static void read(Reader& r, T& out) {
    out = make_default<T>();
    read_into(r, out);
  }

  // Reads over `out` as it stands: the caller has put the starting values in place.
  static void read_into(Reader& r, T& out) {
    Seq seq;
    switch (r.peek()) {
      case ValueKind::Object:
        read_object(r, out, seq);
        return;
      case ValueKind::Array:
        read_array(r, out, seq);
        return;
      default:
        r.invalid_type(expected());
    }
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v, std::make_index_sequence<N>{});
    w.end_object();
  }

 private:
  static void read_object(Reader& r, T& out, Seq& seq) {
    r.begin_object(seq);
    std::bitset<N == 0 ? 1 : N> seen;
    std::string scratch;
    std::string_view key;
    while (r.next_key(seq, key, scratch)) {
      const std::size_t i = find(key);
      if (i == N) {
        r.skip_value();
        continue;
      }
      if (seen[i]) r.fail(fmt::format("duplicate field `{}`", names[i]));
      seen[i] = true;
      detail::read_member_at(r, out, desc, i, std::make_index_sequence<N>{});
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && presences[i] == Presence::Required) r.fail(fmt::format("missing field `{}`", names[i]));
    }
  }

  static void read_array(Reader& r, T& out, Seq& seq) {
    r.begin_array(seq);
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(seq)) {
        // The array ended early: the rest may only be members that default when absent.
        for (std::size_t j = i; j < N; ++j) {
          if (presences[j] != Presence::Defaulted)
            r.fail(fmt::format("invalid length {}, expected {}", j, detail::struct_with_elements(desc.name, N)));
        }
        return;
      }
      detail::read_member_at(r, out, desc, i, std::make_index_sequence<N>{});
    }
    r.end_fixed_array(seq);
  }

  template <std::size_t... I>
  static void write_members(Writer& w, const T& v, std::index_sequence<I...>) {
    (write_member(w, v, std::get<I>(desc.fields)), ...);
  }

  template <class Member>
  static void write_member(Writer& w, const T& v, const Field<T, Member>& f) {
    if (!detail::member_written(f, v, desc.nulls_written)) return;
    w.key(f.name);
    Codec<Member>::write(w, v.*f.member);
  }
};

// ---- enumerations ----

template <DeclaredEnum E>
struct Codec<E> {
  static constexpr auto desc = json_enum(static_cast<const E*>(nullptr));
  static constexpr std::size_t N = desc.values.size();
  static constexpr auto names = [] {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = desc.values[i].first;
    return out;
  }();

  static std::string expected() { return fmt::format("enum {}", desc.name); }

  static std::string_view name_of(E v) {
    for (const auto& [name, value] : desc.values) {
      if (value == v) return name;
    }
    return names[0];
  }

  static void read(Reader& r, E& out) {
    std::string scratch;
    switch (r.peek()) {
      case ValueKind::String:
        out = lookup(r, r.read_string(scratch));
        return;
      case ValueKind::Object: {
        // The one-member form {"name": null}. A parsed argument is judged by its member count
        // before its member is looked at.
        if (r.mode() == Mode::Value && member_count(r) != 1) r.invalid_value("map", "map with a single key");
        Seq seq;
        std::string_view key;
        r.begin_object(seq);
        if (!r.next_key(seq, key, scratch)) r.fail(fmt::format("invalid type: map, expected {}", expected()));
        const E value = lookup(r, key);
        if (r.peek() != ValueKind::Null) r.invalid_type("unit variant");
        r.read_null();
        if (r.next_key(seq, key, scratch)) r.fail("expected `}`");
        out = value;
        return;
      }
      default:
        // Neither a name nor a one-member object: text has no value of the expected shape here.
        if (r.mode() == Mode::Text) r.fail_peek("expected value");
        r.invalid_type("string or map");
    }
  }

  static void write(Writer& w, E v) { w.string_value(name_of(v)); }

 private:
  static std::size_t member_count(const Reader& r) {
    Reader ahead = r;
    Seq seq;
    std::string scratch;
    std::string_view key;
    std::size_t count = 0;
    ahead.begin_object(seq);
    while (ahead.next_key(seq, key, scratch)) {
      ahead.skip_value();
      ++count;
    }
    return count;
  }

  static E lookup(Reader& r, std::string_view s) {
    for (const auto& [name, value] : desc.values) {
      if (name == s) return value;
    }
    detail::unknown_variant(r, s, names.data(), N);
  }
};

// ---- scalars ----

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static void read(Reader& r, bool& out) {
    if (r.peek() != ValueKind::Bool) r.invalid_type(expected());
    out = r.read_bool();
  }
  static void write(Writer& w, bool v) { w.bool_value(v); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8); }

  static void read(Reader& r, I& out) {
    if (r.peek() != ValueKind::Number) r.invalid_type(expected());
    const Number n = r.read_number();
    using L = std::numeric_limits<I>;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<std::uint64_t>(L::max())) r.invalid_value(describe_number(n), expected());
        out = static_cast<I>(n.u);
        return;
      case Number::Kind::Signed:
        if constexpr (std::is_signed_v<I>) {
          if (n.i < static_cast<std::int64_t>(L::min())) r.invalid_value(describe_number(n), expected());
          out = static_cast<I>(n.i);
          return;
        } else {
          r.invalid_value(describe_number(n), expected());
        }
      case Number::Kind::Float:
        break;
    }
    r.fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected()));
  }

  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.int_value(v);
    } else {
      w.uint_value(v);
    }
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static void read(Reader& r, double& out) {
    if (r.peek() != ValueKind::Number) r.invalid_type(expected());
    const Number n = r.read_number();
    switch (n.kind) {
      case Number::Kind::Unsigned:
        out = static_cast<double>(n.u);
        break;
      case Number::Kind::Signed:
        out = static_cast<double>(n.i);
        break;
      case Number::Kind::Float:
        out = n.f;
        break;
    }
  }
  static void write(Writer& w, double v) { w.double_value(v); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static void read(Reader& r, std::string& out) {
    if (r.peek() != ValueKind::String) r.invalid_type(expected());
    std::string scratch;
    out = r.read_string(scratch);
  }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
};

// Paths are read as strings; one that is not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  static void read(Reader& r, std::filesystem::path& out) {
    if (r.peek() != ValueKind::String) r.invalid_type(expected());
    std::string scratch;
    out = std::filesystem::path(std::string(r.read_string(scratch)));
  }
  static void write(Writer& w, const std::filesystem::path& v) {
    if (!util::is_valid_utf8(v.native())) throw Error("path contains invalid UTF-8 characters");
    w.string_value(v.native());
  }
};

// Any JSON value, kept as parsed.
template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  static void read(Reader& r, nlohmann::json& out) { out = nlohmann::json::parse(r.capture_value()); }
  static void write(Writer& w, const nlohmann::json& v) { detail::write_json_value(w, v); }
};

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static void read(Reader& r, std::optional<T>& out) {
    if (r.peek() == ValueKind::Null) {
      r.read_null();
      out.reset();
      return;
    }
    T v = make_default<T>();
    Codec<T>::read(r, v);
    out = std::move(v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static void read(Reader& r, std::vector<T>& out) {
    if (r.peek() != ValueKind::Array) r.invalid_type(expected());
    out.clear();
    Seq seq;
    r.begin_array(seq);
    while (r.next_element(seq)) {
      T v = make_default<T>();
      Codec<T>::read(r, v);
      out.push_back(std::move(v));
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    // A long list reserves its text from the size of its first elements, so the output is not
    // copied over and over while it grows (lists of tens of thousands of records).
    constexpr std::size_t kSample = 16;
    w.begin_array();
    const std::size_t start = w.size();
    std::size_t written = 0;
    for (const auto& e : v) {
      Codec<T>::write(w, e);
      if (++written == kSample && v.size() > 4 * kSample) {
        const std::size_t per_element = (w.size() - start) / kSample + 1;
        w.reserve(w.size() + per_element * (v.size() - kSample) / 8 * 9);
      }
    }
    w.end_array();
  }
};

namespace detail {

// Objects read into maps keyed by name; a name given twice keeps the later value.
template <class Map, class V>
struct MapCodec {
  static std::string expected() { return "a map"; }
  static void read(Reader& r, Map& out) {
    if (r.peek() != ValueKind::Object) r.invalid_type(expected());
    out.clear();
    Seq seq;
    std::string scratch;
    std::string_view key;
    r.begin_object(seq);
    while (r.next_key(seq, key, scratch)) {
      std::string k(key);
      V v = make_default<V>();
      Codec<V>::read(r, v);
      out.insert_or_assign(std::move(k), std::move(v));
    }
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
};

}  // namespace detail

// Written back sorted by name.
template <class V, class Cmp, class Alloc>
struct Codec<std::map<std::string, V, Cmp, Alloc>> : detail::MapCodec<std::map<std::string, V, Cmp, Alloc>, V> {};

// Written back in the order names first arrived; a repeated name keeps the first one's place.
template <class V>
struct Codec<OrderedMap<V>> : detail::MapCodec<OrderedMap<V>, V> {};

}  // namespace kestro::json
