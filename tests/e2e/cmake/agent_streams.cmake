# Four agents streaming paced chunks through the built daemon at once, on a
# small store and on a full one built in process: every chunk reaches the
# subscriber once, in order. The SDK agent of tests/peers, run by node.
orvex_test(divida_agent_streams_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/agent_streams_test.cpp
  DEPS orvex_e2e_support orvex_finished_store orvex_common ZLIB::ZLIB
  # Its runs at the store's limits take many times longer on a busy machine;
  # the limit only guards against a hang.
  TIMEOUT 2400)
if(TARGET divida_agent_streams_e2e_test)
  add_dependencies(divida_agent_streams_e2e_test orvex-divida)
  target_compile_definitions(divida_agent_streams_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
