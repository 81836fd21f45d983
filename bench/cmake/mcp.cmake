# orvex-mcp beside a minimal server on the public MCP SDK (cold start) and
# beside direct socket round trips to the stand-in host (tool calls); the
# peers are node programs in tests/peers.
find_program(ORVEX_BENCH_NODE node REQUIRED)
add_executable(mcp_bench mcp_bench.cpp)
target_link_libraries(mcp_bench PRIVATE orvex_test_support benchmark::benchmark)
add_dependencies(mcp_bench orvex-mcp)
target_compile_definitions(mcp_bench PRIVATE ORVEX_NODE="${ORVEX_BENCH_NODE}")
