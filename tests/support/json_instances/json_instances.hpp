#pragma once

// The JSON library's document types and their parser and serializer, instantiated once for all
// the tests (json_instances.cpp) instead of in every test unit: a test unit compiled without
// optimisation emits every member it uses, and the JSON classes were about a quarter of the
// functions an area's unit emitted. Member templates (conversions, parse of other inputs) and
// constexpr members are still instantiated where used.
//
// The list names each class once; `KESTRO_TEST_JSON_INSTANCES(extern)` declares them and
// `KESTRO_TEST_JSON_INSTANCES()` defines them.

#include <nlohmann/json.hpp>
#include <string>

// The iterators (detail::iter_impl) are left out: their const and non-const forms cannot both be
// instantiated whole.
#define KESTRO_TEST_JSON_INSTANCES_OF(kw, Json)                                                                     \
  kw template class Json;                                                                                           \
  kw template class nlohmann::detail::serializer<Json>;                                                             \
  kw template class nlohmann::detail::json_sax_dom_parser<Json>;                                                    \
  kw template class nlohmann::detail::json_sax_dom_callback_parser<Json>;                                           \
  kw template class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>;           \
  kw template class nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<const char*>>;          \
  kw template class nlohmann::detail::lexer<Json,                                                                   \
                                            nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  kw template class nlohmann::detail::parser<Json,                                                                  \
                                             nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

#define KESTRO_TEST_JSON_INSTANCES(kw)                      \
  KESTRO_TEST_JSON_INSTANCES_OF(kw, nlohmann::basic_json<>) \
  KESTRO_TEST_JSON_INSTANCES_OF(kw, nlohmann::basic_json<nlohmann::ordered_map>)

KESTRO_TEST_JSON_INSTANCES(extern)
