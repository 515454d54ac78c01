# The JSON library's header defines its two string-literal operators (_json, _json_pointer)
# inline, and the first one's body parses a const char* range: GCC instantiates that whole parser
# at the end of every unit that includes the header, whether the literal is used or not. Through
# the precompiled header that is most of what an otherwise empty unit costs (about a second of
# CPU). Nothing here uses those literals, so the build reads a copy of the header, made at
# configure time, that declares them without their bodies: a use would fail to link, not
# compile silently. When the installed header does not read as expected, it is used as it is.
get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(KESTRO_JSON_HEADER nlohmann/json.hpp PATHS ${json_include} NO_CACHE)
if(KESTRO_JSON_HEADER)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRO_JSON_HEADER})
  file(READ ${KESTRO_JSON_HEADER} header)
  set(found TRUE)
  function(kestro_json_declare_only body declaration)
    string(FIND "${header}" "${body}" at)
    if(at EQUAL -1)
      set(found FALSE PARENT_SCOPE)
    endif()
    string(REPLACE "${body}" "${declaration}" header "${header}")
    set(header "${header}" PARENT_SCOPE)
  endfunction()
  kestro_json_declare_only(
    "inline nlohmann::json operator \"\" _json(const char* s, std::size_t n)\n{\n    return nlohmann::json::parse(s, s + n);\n}"
    "nlohmann::json operator \"\" _json(const char* s, std::size_t n);")
  kestro_json_declare_only(
    "inline nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n)\n{\n    return nlohmann::json::json_pointer(std::string(s, n));\n}"
    "nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n);")
  if(found)
    # Written only when it differs, so that configuring again rebuilds nothing.
    set(copy ${CMAKE_BINARY_DIR}/json-header/nlohmann/json.hpp)
    file(WRITE ${copy}.next "${header}")
    file(COPY_FILE ${copy}.next ${copy} ONLY_IF_DIFFERENT)
    file(REMOVE ${copy}.next)
    include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/json-header)
  else()
    message(STATUS "The JSON header's literal operators are not as expected; using it as installed")
  endif()
endif()
