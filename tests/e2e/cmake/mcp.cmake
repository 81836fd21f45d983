# orvex-mcp end to end: the built program driven as an MCP client drives it,
# against the stand-in host of tests/peers (node), with the permission cases
# run as an unprivileged user through setpriv; and the public MCP SDK client
# (tests/peers, run by node --test) against the same program and host; and
# the governed tools along their whole road, the host relaying each call to
# a real orvex-divida.
find_program(ORVEX_NODE_EXECUTABLE node REQUIRED)

orvex_test(mcp_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mcp_command_line_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mcp_input_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mcp_host_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mcp_admitted_test.cpp
  DEPS orvex_e2e_support orvex_common)
if(TARGET mcp_e2e_test)
  add_dependencies(mcp_e2e_test orvex-mcp)
  target_compile_definitions(mcp_e2e_test PRIVATE ORVEX_NODE="${ORVEX_NODE_EXECUTABLE}")

  add_test(NAME mcp_sdk_client_e2e
    COMMAND ${ORVEX_NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/peers/mcp-sdk-client.test.mjs)
  set_tests_properties(mcp_sdk_client_e2e PROPERTIES
    ENVIRONMENT "ORVEX_MCP_PATH=$<TARGET_FILE:orvex-mcp>")

  add_test(NAME mcp_orchestration_relay_e2e
    COMMAND ${ORVEX_NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/peers/mcp-orchestration-relay.test.mjs)
  set_tests_properties(mcp_orchestration_relay_e2e PROPERTIES
    ENVIRONMENT "ORVEX_MCP_PATH=$<TARGET_FILE:orvex-mcp>;ORVEX_DIVIDA_PATH=$<TARGET_FILE:orvex-divida>")
endif()
