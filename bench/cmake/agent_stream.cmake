# An agent's 1,000-chunk stream end to end through the built daemon and the
# SDK agent of tests/peers, beside the whole-state commit of the same state
# in the same run; agent launch to first chunk; and four agents streaming
# paced chunks at once on stores up to 2,048 finished tasks.
add_executable(agent_stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_stream_bench.cpp)
target_include_directories(agent_stream_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_stream_bench PRIVATE divida_runs orvex_test_support orvex_finished_store)
add_dependencies(agent_stream_bench orvex-divida)
