# usage.query over a full usage ledger through the built daemon, beside
# status.get (the request path's floor) in the same run.
add_executable(usage_query_bench ${CMAKE_CURRENT_SOURCE_DIR}/usage_query_bench.cpp)
target_include_directories(usage_query_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(usage_query_bench PRIVATE divida_usage orvex_test_support orvex_finished_store GTest::gtest)
add_dependencies(usage_query_bench orvex-divida)
