# The orchestration reconciliation pass with delegations, joins and human
# input requests at their limits, all at rest, beside an empty tick, in one
# run.
add_executable(delegation_reconciliation_bench ${CMAKE_CURRENT_SOURCE_DIR}/delegation_reconciliation_bench.cpp)
target_include_directories(delegation_reconciliation_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(delegation_reconciliation_bench PRIVATE divida_daemon)
