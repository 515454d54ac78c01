#pragma once

// The shape of the JSON a type reads or writes through the kit, as data: what the command table
// tells the page about each command's arguments and answer (core/dispatch/command_shapes.hpp).
//
// A shape is a JSON value:
//   "string", "number", "integer", "unsigned", "boolean", "null", "unknown" (any JSON value);
//   {"array": S}, {"map": S} (an object of S by name), {"nullable": S}, {"ref": NAME}.
// NAME is a record or an enumeration defined in the ShapeBook:
//   {"fields": [{"name": KEY, "type": S, "optional": true|false}, ...]} in declaration order,
//   "optional" meaning that the member may be absent; or {"enum": [NAME, ...]}.
// A record read by the kit may differ from the record it writes (members it defaults when absent,
// nulls it leaves out): where they differ, the read form is defined as NAME + "Input".
//
// A type with a Codec of its own says its shape with a member
// `static nlohmann::json shape(ShapeBook&, Flow)`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"

namespace kestro::json {

// Whether the shape is of what the kit reads (arguments) or writes (answers).
enum class Flow : std::uint8_t { Read, Write };

// The named records and enumerations that shapes refer to.
class ShapeBook {
 public:
  // Takes `name` for the type identified by `owner`: true the first time, false when that type
  // has it already; a second type of the same name is an error (std::logic_error naming it).
  bool claim(const std::string& name, const void* owner);
  // Defines a name claimed before.
  void define(const std::string& name, nlohmann::json definition) { definitions_[name] = std::move(definition); }
  // By name, sorted.
  const std::map<std::string, nlohmann::json>& definitions() const noexcept { return definitions_; }

 private:
  std::map<std::string, nlohmann::json> definitions_;
  std::map<std::string, const void*> owners_;
};

template <class T>
nlohmann::json shape_of(ShapeBook& book, Flow flow);

namespace shape_detail {

// One address per type, telling apart two types that declare the same record name.
template <class T>
inline constexpr char kTypeTag = 0;

template <class T>
struct Inner {
  using type = T;
};
template <class T>
struct Inner<std::optional<T>> {
  using type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Objects read into maps by name: the value type, or void for anything else.
template <class T>
struct MapValue {
  using type = void;
};
template <class V, class Cmp, class Alloc>
struct MapValue<std::map<std::string, V, Cmp, Alloc>> {
  using type = V;
};
template <class V>
struct MapValue<OrderedMap<V>> {
  using type = V;
};

template <class T>
concept HasShape = requires(ShapeBook& book, Flow flow) {
  { Codec<T>::shape(book, flow) } -> std::convertible_to<nlohmann::json>;
};

inline nlohmann::json nullable(nlohmann::json shape) {
  if (shape == "null" || shape == "unknown" || (shape.is_object() && shape.contains("nullable"))) return shape;
  return {{"nullable", std::move(shape)}};
}

template <class Owner, class Member>
nlohmann::json member_shape(ShapeBook& book, Flow flow, const Field<Owner, Member>& f, bool record_writes_nulls) {
  nlohmann::json type = shape_of<typename Inner<Member>::type>(book, flow);
  bool optional = false;
  if (flow == Flow::Read) {
    optional = f.presence != Presence::Required;
    if (is_optional_v<Member> || f.presence == Presence::Optional) type = nullable(std::move(type));
  } else if constexpr (is_optional_v<Member>) {
    const bool null_written = f.nulls == Nulls::Write || (f.nulls == Nulls::Inherit && record_writes_nulls);
    if (null_written) {
      type = nullable(std::move(type));
    } else {
      optional = true;
    }
  } else {
    optional = f.empty_omitted;
  }
  return {{"name", f.name}, {"type", std::move(type)}, {"optional", optional}};
}

template <class T, std::size_t... I>
nlohmann::json record_fields(ShapeBook& book, Flow flow, std::index_sequence<I...>) {
  const auto& desc = Codec<T>::desc;
  nlohmann::json fields = nlohmann::json::array();
  (fields.push_back(member_shape(book, flow, std::get<I>(desc.fields), desc.nulls_written)), ...);
  return {{"fields", std::move(fields)}};
}

template <class T>
nlohmann::json record_shape(ShapeBook& book, Flow flow) {
  const std::string name(Codec<T>::desc.name);
  constexpr auto all = std::make_index_sequence<Codec<T>::N>{};
  if (flow == Flow::Write) {
    // Claimed before its members are described, so that a record that holds itself ends.
    if (book.claim(name, &kTypeTag<T>)) book.define(name, record_fields<T>(book, flow, all));
    return {{"ref", name}};
  }
  // The read form gets a name of its own only where it differs from the written one; the written
  // form is worked out in a book of its own, so that nothing that only answers is defined.
  ShapeBook scratch = book;
  const nlohmann::json written = record_fields<T>(scratch, Flow::Write, all);
  const nlohmann::json read = record_fields<T>(book, Flow::Read, all);
  const std::string read_name = read == written ? name : name + "Input";
  if (book.claim(read_name, &kTypeTag<T>)) book.define(read_name, read);
  return {{"ref", read_name}};
}

}  // namespace shape_detail

template <class T>
nlohmann::json shape_of(ShapeBook& book, Flow flow) {
  using namespace shape_detail;
  if constexpr (HasShape<T>) {
    return Codec<T>::shape(book, flow);
  } else if constexpr (DeclaredRecord<T>) {
    return record_shape<T>(book, flow);
  } else if constexpr (DeclaredEnum<T>) {
    const std::string name(Codec<T>::desc.name);
    if (book.claim(name, &kTypeTag<T>)) book.define(name, {{"enum", Codec<T>::names}});
    return {{"ref", name}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return "unsigned";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    return "string";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "unknown";
  } else if constexpr (is_optional_v<T>) {
    return nullable(shape_of<typename T::value_type>(book, flow));
  } else if constexpr (IsVector<T>::value) {
    return {{"array", shape_of<typename T::value_type>(book, flow)}};
  } else if constexpr (!std::is_void_v<typename MapValue<T>::type>) {
    return {{"map", shape_of<typename MapValue<T>::type>(book, flow)}};
  } else {
    static_assert(sizeof(T) == 0, "no shape for this type: give its Codec a static shape(ShapeBook&, Flow)");
  }
}

}  // namespace kestro::json
