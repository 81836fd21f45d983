# Delegations through the built daemon: submitted, listed and replayed
# across a kill.
orvex_test(divida_delegations_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/delegations_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
if(TARGET divida_delegations_e2e_test)
  add_dependencies(divida_delegations_e2e_test orvex-divida)
  target_compile_definitions(divida_delegations_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()

# Delegation joins through the built daemon: children bound, a join awaited
# and its continuation queued, a parent's cancellation carried down, and the
# store after a kill. The starting store is written with the state library
# from the test fixtures, as delegation.submit would have left it.
orvex_test(divida_delegation_joins_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/delegation_joins_test.cpp
  DEPS orvex_e2e_support orvex_finished_store orvex_common divida_state divida_state_testing ZLIB::ZLIB)
if(TARGET divida_delegation_joins_e2e_test)
  add_dependencies(divida_delegation_joins_e2e_test orvex-divida)
  target_compile_definitions(divida_delegation_joins_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
