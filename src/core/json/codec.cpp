/*
 * Words the enum and array-length errors for the codec templates and writes already parsed values
 * back out as JSON. value_text runs the recursive write_json_value into a compact Writer.
 * read_value then feeds that text to a Reader, so parsed values and raw text go through the same
 * typed codecs.
 */
#include "core/json/codec.hpp"

#include "core/json/json.hpp"

namespace kestro::json {

namespace detail {

std::string expected_one_of(const std::string_view* names, std::size_t count) {
  switch (count) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Must not return: the enum codec's lookup has no return statement after this call, so r.fail has
// to leave by throwing.
void unknown_variant(Reader& r, std::string_view found, const std::string_view* names, std::size_t count) {
  r.fail(fmt::format("unknown variant `{}`, expected {}", found, expected_one_of(names, count)));
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

void write_json_value(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.null_value();
      return;
    case T::boolean:
      w.bool_value(v.get<bool>());
      return;
    case T::number_integer:
      w.int_value(v.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit
    // std::int64_t.
    case T::number_unsigned:
      w.uint_value(v.get<std::uint64_t>());
      return;
    case T::number_float:
      w.double_value(v.get<double>());
      return;
    case T::string:
      w.string_value(v.get_ref<const std::string&>());
      return;
    case T::binary:
      // JSON has no binary type, so bytes become an array of numbers: bytes 1 and 255 give
      // [1,255].
      w.begin_array();
      for (auto b : v.get_binary()) w.uint_value(b);
      w.end_array();
      return;
    case T::array:
      w.begin_array();
      for (const auto& e : v) write_json_value(w, e);
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_json_value(w, e);
      }
      w.end_object();
      return;
  }
}

}  // namespace detail

std::string value_text(const nlohmann::json& value) {
  Writer w(Style::Compact);
  detail::write_json_value(w, value);
  return w.take();
}

}  // namespace kestro::json
