# Helpers shared by the subsystem libraries, the tests and the benchmarks.

# kelo_subsystem_library(<name> DIRS <dir>... [FILES <file>...] [EXCLUDE <regex>...] [DEPS <lib>...])
# Collects every .cpp below the given folders of src/ (and the given single
# files of src/, by name) into one static library that links only the
# libraries named in DEPS.
# The folders, then the files, are the library's parts, bottom first: a part
# may call, or include a header of, only parts listed before it (checked by
# library_graph).
# The libraries form a one-way chain: DEPS may name only libraries defined
# before this one, so a call that runs back up the chain has no definition to
# link against and the link of the program (or of the library's link check)
# fails.
function(kelo_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  set(where)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
    list(APPEND where "src/${dir}/")
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/src/${f})
    list(APPEND where "src/${f}")
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    file(WRITE ${stub} "// ${name}: no sources yet\n")
    set(sources ${stub})
  endif()
  get_property(defined GLOBAL PROPERTY KELO_SUBSYSTEM_LIBS)
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT dep IN_LIST defined)
      message(FATAL_ERROR "${name} may link only libraries below it in the chain; ${dep} is not below it")
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY KELO_SUBSYSTEM_LIBS ${name})
  set_property(GLOBAL PROPERTY KELO_DEPS_${name} ${ARG_DEPS})
  set_property(GLOBAL PROPERTY KELO_DIRS_${name} ${where})
endfunction()

# kelo_library_graph(): the link check of every library and the printed graph.
#
# Link check (built with everything else): a program made of the whole library
# (every object, not only those something asks for) linked with nothing but
# its declared dependencies. An object that calls into a library above it
# leaves an undefined symbol, and the build stops naming caller and callee.
#
# Graph check (CTest "library_graph", and `make deps-graph` prints it):
# scripts/library_graph.py reads the symbols of the built archives and the
# includes of src/, prints each library's declared direct dependencies and the
# libraries it really calls, and fails on a call into (or a header of) a
# library that is not below the caller.
function(kelo_library_graph)
  get_property(libs GLOBAL PROPERTY KELO_SUBSYSTEM_LIBS)
  set(main ${CMAKE_BINARY_DIR}/link_check_main.cpp)
  file(WRITE ${main} "// Entry point of the library link checks; never run.\nint main() { return 0; }\n")
  set(rows)
  foreach(lib IN LISTS libs)
    get_property(deps GLOBAL PROPERTY KELO_DEPS_${lib})
    get_property(dirs GLOBAL PROPERTY KELO_DIRS_${lib})
    string(JOIN "," deps_csv ${deps})
    string(JOIN "," dirs_csv ${dirs})
    list(APPEND rows "${lib}|$<TARGET_FILE:${lib}>|${deps_csv}||${dirs_csv}")
    add_executable(link_check_${lib} ${main})
    target_link_libraries(link_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  string(JOIN "\n" text ${rows})
  set(graph ${CMAKE_BINARY_DIR}/library_graph.txt)
  file(GENERATE OUTPUT ${graph} CONTENT "${text}\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(cmd ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/library_graph.py ${graph} ${CMAKE_SOURCE_DIR}/src ${CMAKE_NM})
  add_custom_target(deps-graph COMMAND ${cmd} DEPENDS ${libs} VERBATIM)
  set_property(GLOBAL PROPERTY KELO_GRAPH_CHECK_COMMAND ${cmd})
endfunction()
