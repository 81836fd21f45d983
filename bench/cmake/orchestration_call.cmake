# runtime.orchestration.call through the built daemon, beside status.get
# (the request path's floor) in the same run.
add_executable(orchestration_call_bench ${CMAKE_CURRENT_SOURCE_DIR}/orchestration_call_bench.cpp)
target_include_directories(orchestration_call_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(orchestration_call_bench PRIVATE orvex_test_support orvex_common)
add_dependencies(orchestration_call_bench orvex-divida)
