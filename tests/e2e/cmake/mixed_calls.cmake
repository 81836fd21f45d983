# Mixed calls, valid and invalid, from a client and from the agents of the
# runs it admits, with a restart after each batch: every store they leave
# loads again and passes the checker. The starting store is written with the
# state library from the test fixtures; the calls come from a seeded
# generator of its own files.
orvex_test(divida_mixed_calls_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mixed_calls_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mixed_calls.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mixed_calls_workflows.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mixed_calls_delegations.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mixed_calls_runs.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/mixed_call_records.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mixed_call_breaks.cpp
  DEPS orvex_e2e_support orvex_finished_store orvex_common divida_state divida_state_testing ZLIB::ZLIB)
if(TARGET divida_mixed_calls_e2e_test)
  add_dependencies(divida_mixed_calls_e2e_test orvex-divida)
  target_compile_definitions(divida_mixed_calls_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
