# embed_assets(<target> <dir>): a static library holding every file under <dir>, embedded with
# `.incbin` (no parsing of the bytes by the compiler), and the table that
# kestro::webview::embedded_web_assets() answers (core/webview/assets.hpp).
function(embed_assets target dir)
  file(GLOB_RECURSE rels CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT rels)
  set(asm "  .section .rodata.${target},\"a\",@progbits\n")
  set(decls "")
  set(table "")
  set(abs "")
  set(i 0)
  foreach(rel IN LISTS rels)
    if(rel MATCHES "[\"\\\\]")
      message(FATAL_ERROR "asset path with quote or backslash: ${rel}")
    endif()
    list(APPEND abs ${dir}/${rel})
    set(s ${target}_${i})
    string(APPEND asm "  .balign 16\n  .globl ${s}, ${s}_end\n${s}:\n  .incbin \"${dir}/${rel}\"\n${s}_end:\n  .byte 0\n")
    string(APPEND decls "extern \"C\" const unsigned char ${s}[], ${s}_end[];\n")
    string(APPEND table "    EmbeddedFile{\"/${rel}\", {${s}, ${s}_end}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(CONFIGURE OUTPUT ${out}/assets.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${out}/table.cpp CONTENT
    "#include <array>\n#include \"core/webview/assets.hpp\"\n${decls}namespace kestro::webview {\nnamespace {\nconst std::array<EmbeddedFile, ${i}> kFiles{{\n${table}}};\n}\nAssetTable embedded_web_assets() noexcept { return kFiles; }\n}  // namespace kestro::webview\n")
  # .incbin is invisible to the compiler's dependency scan: without this a changed asset would
  # not rebuild the object.
  set_source_files_properties(${out}/assets.S PROPERTIES OBJECT_DEPENDS "${abs}")
  add_library(${target} STATIC ${out}/assets.S ${out}/table.cpp)
  target_link_libraries(${target} PUBLIC kestro_core)
endfunction()
