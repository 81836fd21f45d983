# Routine attachments, enabling and listing through the built daemon.
orvex_test(divida_routines_e2e_test
  SOURCES daemon_fixture.cpp routines_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_routines_e2e_test orvex-divida)
target_compile_definitions(divida_routines_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
# libfaketime (Debian's faketime, from scripts/setup --tests) sets the
# daemon's wall clock in the schedule tests; without it they are skipped.
find_file(ORVEX_LIBFAKETIME libfaketime.so.1 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime)
if(ORVEX_LIBFAKETIME)
  target_compile_definitions(divida_routines_e2e_test PRIVATE ORVEX_LIBFAKETIME="${ORVEX_LIBFAKETIME}")
else()
  message(WARNING "libfaketime not found: the routine schedule end-to-end tests are skipped (run scripts/setup --tests)")
endif()
