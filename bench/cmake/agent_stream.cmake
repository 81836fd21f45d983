# An agent's 1,000-chunk stream end to end through the built daemon and the
# SDK agent of tests/peers, beside the whole-state commit of the same state
# in the same run; and agent launch to first chunk.
add_executable(agent_stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_stream_bench.cpp)
target_include_directories(agent_stream_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_stream_bench PRIVATE divida_runs orvex_test_support)
add_dependencies(agent_stream_bench orvex-divida)
target_compile_definitions(agent_stream_bench PRIVATE
  ORVEX_DIVIDA_PATH="$<TARGET_FILE:orvex-divida>"
  ORVEX_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
