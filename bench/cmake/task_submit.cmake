# task.submit end to end through the built daemon, beside the whole-state
# commit of the same state in the same run.
add_executable(task_submit_bench ${CMAKE_CURRENT_SOURCE_DIR}/task_submit_bench.cpp)
target_include_directories(task_submit_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(task_submit_bench PRIVATE divida_runs orvex_test_support orvex_finished_store)
add_dependencies(task_submit_bench orvex-divida)
