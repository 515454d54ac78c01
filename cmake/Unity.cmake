# Unity builds of our own: the sources of one folder are compiled together in batches, so the
# headers and templates they share are compiled once per batch instead of once per file. The
# generated files include the sources by paths relative to an include folder, so the compiler
# cache hits from any checkout (CMake's own unity files name absolute paths).
# -DKESTRO_UNITY=OFF compiles every file alone (quicker rebuilds of one changed file).
option(KESTRO_UNITY "Compile the sources of a folder together in batches" ON)
set(KESTRO_UNITY_BATCH 12 CACHE STRING "Most files per unity batch")

# kestro_unity_sources(<out> <include_root> <name> <file>...): in <out>, the list that replaces
# <file>...; files with compile definitions of their own stay alone. A batch takes the compile
# options its folder's files carry (kestro_light_optimisation sets them per folder).
function(kestro_unity_sources out root name)
  if(NOT KESTRO_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(groups "")
  foreach(file IN LISTS ARGN)
    get_source_file_property(defs ${file} COMPILE_DEFINITIONS)
    cmake_path(IS_PREFIX root ${file} NORMALIZE inside)
    if(defs OR NOT inside)
      list(APPEND result ${file})
      continue()
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${root} OUTPUT_VARIABLE relative)
    cmake_path(GET relative PARENT_PATH folder)
    if(folder STREQUAL "")
      set(folder top)
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" group)
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(members_${group} "")
      get_source_file_property(options_${group} ${file} COMPILE_OPTIONS)
    endif()
    list(APPEND members_${group} ${relative})
  endforeach()
  # A folder of n files makes ceil(n / KESTRO_UNITY_BATCH) batches of near-equal size: a last
  # batch of one or two files would cost a whole precompiled-header load and the templates the
  # folder shares for almost nothing.
  foreach(group IN LISTS groups)
    list(SORT members_${group})
    list(LENGTH members_${group} total)
    math(EXPR batches "(${total} + ${KESTRO_UNITY_BATCH} - 1) / ${KESTRO_UNITY_BATCH}")
    set(batch 0)
    set(lines "")
    set(taken 0)
    foreach(relative IN LISTS members_${group})
      string(APPEND lines "#include \"${relative}\"\n")
      math(EXPR taken "${taken} + 1")
      # Batch b ends after file floor((b + 1) * total / batches).
      math(EXPR boundary "(${batch} + 1) * ${total} / ${batches}")
      if(taken EQUAL boundary)
        set(generated ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${group}_${batch}.cpp)
        file(CONFIGURE OUTPUT ${generated} CONTENT "${lines}")
        if(options_${group})
          set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS "${options_${group}}")
        endif()
        list(APPEND result ${generated})
        math(EXPR batch "${batch} + 1")
        set(lines "")
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kestro_light_optimisation(<root> <folder>...): the sources of <root>/<folder> (not its
# subfolders) are optimised with -O1 instead of -O2 outside the Debug build. Meant for folders
# whose code runs seldom (start-up, settings, reports): -O1 compiles in about two thirds of the
# time of -O2, and their speed is not felt. Call it before kestro_unity_sources.
function(kestro_light_optimisation root)
  foreach(folder IN LISTS ARGN)
    file(GLOB files CONFIGURE_DEPENDS ${root}/${folder}/*.cpp)
    set_property(SOURCE ${files} APPEND PROPERTY COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endforeach()
endfunction()
