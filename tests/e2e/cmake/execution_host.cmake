# The executing side of remote execution through the built daemon, with the
# SDK agent of tests/peers run by node.
orvex_test(divida_execution_host_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/execution_host_test.cpp
  DEPS orvex_e2e_support orvex_common divida_runtime ZLIB::ZLIB)
if(TARGET divida_execution_host_e2e_test)
  add_dependencies(divida_execution_host_e2e_test orvex-divida)
  target_compile_definitions(divida_execution_host_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()

# The executing side's less common paths: a first prompt that fails, the
# trace of the daemon's own pool agents, a refused resume.
orvex_test(divida_execution_host_edges_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/execution_host_edges_test.cpp
  DEPS orvex_e2e_support orvex_finished_store orvex_common divida_runtime ZLIB::ZLIB)
if(TARGET divida_execution_host_edges_e2e_test)
  add_dependencies(divida_execution_host_edges_e2e_test orvex-divida)
  target_compile_definitions(divida_execution_host_edges_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
