# Remote execution between two built daemons, the test as the host that
# relays between them; the SDK agent of tests/peers, run by node.
orvex_test(divida_remote_relay_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/remote_relay_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
if(TARGET divida_remote_relay_e2e_test)
  add_dependencies(divida_remote_relay_e2e_test orvex-divida)
  target_compile_definitions(divida_remote_relay_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
