# The service tick with the most workflow runs and step runs the state
# holds, all at rest, beside an empty tick and step reconciliation alone, in
# one run.
add_executable(workflow_tick_bench ${CMAKE_CURRENT_SOURCE_DIR}/workflow_tick_bench.cpp)
target_include_directories(workflow_tick_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(workflow_tick_bench PRIVATE divida_daemon)
