# orvex-zuza against dtach: output throughput, attach latency with a full
# replay, keystroke round trip; both peers drive a real login bash.
add_executable(zuza_bench zuza_bench.cpp)
target_link_libraries(zuza_bench PRIVATE orvex_test_paths benchmark::benchmark util)
add_dependencies(zuza_bench orvex-zuza)
