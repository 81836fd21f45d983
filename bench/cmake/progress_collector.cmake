# The progress collector: a collection over 64 roots holding 96 scopes beside
# a plain read of the same files, and the same collection with the strict
# status tool run by node for every scope beside bare launches of it.
add_executable(progress_collector_bench progress_collector_bench.cpp)
target_include_directories(progress_collector_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(progress_collector_bench PRIVATE progress_sources orvex_test_support benchmark::benchmark)
