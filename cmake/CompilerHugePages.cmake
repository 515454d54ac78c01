# The compiler and the linker run with cmake/huge_pages_preload.c loaded, which asks the kernel
# for huge pages for their memory: on a virtual machine with two cores this took a fifth off a
# heavy unit's CPU time (page faults there cost tens of microseconds each). Sets
# KESTRO_HUGE_PAGES_LAUNCHER to the command prefix (empty when off or not on Linux).
# -DKESTRO_COMPILER_HUGE_PAGES=OFF runs them plain.
option(KESTRO_COMPILER_HUGE_PAGES "Run the compiler and linker with huge pages for their memory" ON)
set(KESTRO_HUGE_PAGES_LAUNCHER "")
if(KESTRO_COMPILER_HUGE_PAGES AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(source ${CMAKE_CURRENT_LIST_DIR}/huge_pages_preload.c)
  set(preload ${CMAKE_BINARY_DIR}/huge_pages_preload.so)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${preload} ${source} -ldl
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(WARNING "The huge-page preload did not compile; the compiler runs plain:\n${errors}")
  else()
    # The preload sees only mmap; the C library's allocator also grows its heap with brk, which
    # it marks for huge pages itself when told to (glibc 2.35 and later; older ones ignore it).
    set(KESTRO_HUGE_PAGES_LAUNCHER env GLIBC_TUNABLES=glibc.malloc.hugetlb=1 LD_PRELOAD=${preload})
  endif()
endif()
