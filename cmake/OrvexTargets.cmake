# Helpers that keep each folder's CMakeLists to a list of files.

# orvex_unity_sources(<out-var> <target> <sources...>)
# Sets <out-var> to one generated file that includes every source, when there
# are several: compiled as one, they share the headers, gtest's and the
# records' templates, which each file alone would compile again; under the
# sanitizers that made up most of a build's time. The file includes each
# source by its path in the checkout, never an absolute one, so the compiler
# cache finds it alike from any checkout. The sources of one target then
# share one translation unit: their file-local names must differ, and a
# macro one defines must not outlive it.
function(orvex_unity_sources out_var name)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(count LESS 2)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(unity "${CMAKE_CURRENT_BINARY_DIR}/${name}_unity.cpp")
  set(content "// Generated: the sources of ${name}, compiled as one.\n")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${path}")
    string(APPEND content "#include \"${path}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${unity}" CONTENT "${content}" @ONLY)
  set(${out_var} "${unity}" PARENT_SCOPE)
endfunction()

# orvex_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library whose headers are included from the repository root
# ("common/json/writer.h", "divida/state/store.h").
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ORVEX_UNITY_LIBRARIES)
    orvex_unity_sources(ARG_SOURCES ${name} ${ARG_SOURCES})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvex_header_library(<name> DEPS <targets...>)
# A layer made of headers only: a target so that those above can name it.
function(orvex_header_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
endfunction()

# orvex_test(<name> SOURCES <files...> DEPS <targets...> [TIMEOUT <seconds>])
# One GoogleTest binary; each test case becomes its own CTest test. It finds
# the built programs and the checkout through tests/support/build_paths.h,
# from ORVEX_BUILD_DIR, never from paths compiled in. TIMEOUT replaces the
# preset's limit for each of its tests.
function(orvex_test name)
  if(NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ORVEX_UNITY_TESTS)
    orvex_unity_sources(ARG_SOURCES ${name} ${ARG_SOURCES})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvex_test_paths orvex_thread_watch GTest::gtest
                                        GTest::gtest_main GTest::gmock)
  # A test's own code is compiled without optimisation: at -O2 it took three
  # times as long to compile and most of a build's time, while what it
  # drives (the libraries and programs) keeps the preset's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  # UndefinedBehaviorSanitizer's dynamic type check instruments every call
  # through a class with virtual functions, and a test's own code is mostly
  # that (GoogleTest's fixtures and matchers): a sixth of a test's compile
  # time, to check the test framework. What the tests drive keeps the check.
  if(ORVEX_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
  endif()
  # Listing a big binary's tests can take seconds on a loaded machine. A
  # parameterised test is named by its index, as the binary names it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES ENVIRONMENT "ORVEX_BUILD_DIR=${PROJECT_BINARY_DIR}" ${timeout})
  # Right after its tests are discovered, those that tests/threaded-tests.txt
  # names are labelled "threads" (cmake/ThreadLabels.cmake).
  set(labels "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels}" "set(ORVEX_LABEL_TARGET ${name})\n"
                         "set(ORVEX_LABEL_TESTS \"\${${name}_TESTS}\")\n"
                         "include(\"${PROJECT_SOURCE_DIR}/cmake/ThreadLabels.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels}")
endfunction()

# orvex_fuzz_target(<name> SOURCES <files...> DEPS <targets...> CORPUS <dir>)
# A libFuzzer target (fuzz preset only). Its seed corpus runs as a CTest test;
# scripts/fuzz runs each target for a bounded time.
function(orvex_fuzz_target name)
  if(NOT ORVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
  # The fuzz preset builds these alone (scripts/fuzz), not the programs.
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY ORVEX_FUZZ_TARGETS "${name}=${ARG_CORPUS}")
endfunction()

# Writes build/<preset>/fuzz-targets.txt: one line per fuzz target, its
# executable and its seed corpus directory.
function(orvex_write_fuzz_target_list)
  get_property(targets GLOBAL PROPERTY ORVEX_FUZZ_TARGETS)
  set(content "")
  foreach(entry IN LISTS targets)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 corpus)
    string(APPEND content "$<TARGET_FILE:${name}> ${corpus}\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzz-targets.txt" CONTENT "${content}")
endfunction()
