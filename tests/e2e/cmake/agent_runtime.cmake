# The agent runtime through the built daemon with a real ACP agent: the SDK
# agent of tests/peers, run by node.
orvex_test(divida_agent_runtime_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/agent_runtime_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
if(TARGET divida_agent_runtime_e2e_test)
  add_dependencies(divida_agent_runtime_e2e_test orvex-divida)
  target_compile_definitions(divida_agent_runtime_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
