# The progress panel: a host refresh through the engine (collection, render
# and lines) over 64 roots holding 96 scopes beside a plain read of the same
# files, with and without node, and a render of one 5,000-gate pipeline.
add_executable(progress_panel_bench progress_panel_bench.cpp)
target_include_directories(progress_panel_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(progress_panel_bench PRIVATE progress_panel orvex_test_support benchmark::benchmark)
