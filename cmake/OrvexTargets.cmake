# Helpers that keep each folder's CMakeLists to a list of files.

# orvex_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library whose headers are included from the repository root
# ("common/json/writer.h", "divida/core/store.h").
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvex_test(<name> SOURCES <files...> DEPS <targets...>)
# One GoogleTest binary; each test case becomes its own CTest test.
function(orvex_test name)
  if(NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "ORVEX_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
