# Delegations through the built daemon.
orvex_test(divida_delegations_e2e_test
  SOURCES daemon_fixture.cpp delegations_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_delegations_e2e_test orvex-divida)
target_compile_definitions(divida_delegations_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
