# Routine attachments, enabling and listing through the built daemon.
orvex_test(divida_routines_e2e_test
  SOURCES daemon_fixture.cpp routines_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_routines_e2e_test orvex-divida)
target_compile_definitions(divida_routines_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
