# Credential bindings through the built daemon, across a restart and a kill.
orvex_test(divida_credential_bindings_e2e_test
  SOURCES daemon_fixture.cpp credential_bindings_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_credential_bindings_e2e_test orvex-divida)
target_compile_definitions(divida_credential_bindings_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
