# stelko-progress at its readers' bounds: a refresh of one pipeline with 96
# ledgers of 512 KiB (and of 2) through the built plug-in's line protocol,
# with its peak memory, beside a plain read of the same files; and a refresh
# of a pipeline holding a chain of 4,000 nested folders.
add_executable(progress_bounds_bench progress_bounds_bench.cpp)
target_include_directories(progress_bounds_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(progress_bounds_bench PRIVATE orvex_test_support benchmark::benchmark)
add_dependencies(progress_bounds_bench stelko-progress)
