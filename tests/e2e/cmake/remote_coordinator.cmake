# The coordinating side of remote execution through the built daemon, the
# test playing the executing side.
orvex_test(divida_remote_coordinator_e2e_test
  SOURCES daemon_fixture.cpp remote_coordinator_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_remote_coordinator_e2e_test orvex-divida)
target_compile_definitions(divida_remote_coordinator_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
