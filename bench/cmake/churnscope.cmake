# churnscope: a full evaluation of a 20,000-commit history (written by
# bench/churn_history.sh) beside git log --numstat of the same 80 commits,
# and a cache hit beside the five identity queries it still runs.
add_executable(churnscope_bench churnscope_bench.cpp)
target_include_directories(churnscope_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(churnscope_bench PRIVATE ORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(churnscope_bench PRIVATE churnscope_core orvex_test_support benchmark::benchmark)
