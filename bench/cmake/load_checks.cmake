# The load checks at the section limits: a document whose records all link
# up, read alone, checked alone and loaded whole, in one run.
add_executable(load_checks_bench ${CMAKE_CURRENT_SOURCE_DIR}/load_checks_bench.cpp)
target_include_directories(load_checks_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(load_checks_bench PRIVATE divida_state)
