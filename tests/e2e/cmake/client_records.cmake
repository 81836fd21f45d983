# Crews, triggers and handoffs through the built daemon, across a restart.
orvex_test(divida_client_records_e2e_test
  SOURCES daemon_fixture.cpp client_records_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_client_records_e2e_test orvex-divida)
target_compile_definitions(divida_client_records_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
