# kestro_warnings(<target>): the project's warning set, applied to our own targets only.
# Warnings are errors unless KESTRO_WERROR is off (for trying a newer compiler locally).
option(KESTRO_WERROR "Treat warnings in our own code as errors" ON)
function(kestro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KESTRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive
  # fixed in GCC 13) whenever a coroutine returns from inside a loop.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  # In a unity file the included sources count as headers, so every coroutine frame or lambda
  # holding a type of a source's anonymous namespace would be reported.
  if(KESTRO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
