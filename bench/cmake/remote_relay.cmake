# Runtime observations relayed between two built daemons beside the same
# 1,000-chunk stream on one daemon, at two store sizes, in one run.
add_executable(remote_relay_bench ${CMAKE_CURRENT_SOURCE_DIR}/remote_relay_bench.cpp)
target_include_directories(remote_relay_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(remote_relay_bench PRIVATE orvex_test_support orvex_finished_store)
add_dependencies(remote_relay_bench orvex-divida)
