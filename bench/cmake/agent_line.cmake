# One long line of an agent, written in small pieces, read by the built
# daemon: the daemon's CPU for lines within the line bound, and how soon an
# over-bound line loses its run; optionally beside busy loops, or against
# another build of the daemon.
add_executable(agent_line_bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_line_bench.cpp)
target_include_directories(agent_line_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_line_bench PRIVATE orvex_test_support orvex_finished_store)
add_dependencies(agent_line_bench orvex-divida)
