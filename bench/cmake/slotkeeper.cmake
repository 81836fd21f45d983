# slotkeeper: queue scan and panel build over 1,000 queue entries beside a
# plain read of the same files, and the time from a change of the queue's
# generation file to the host's notification beside a bare inotify
# watcher's wake-up on the same change.
add_executable(slotkeeper_bench slotkeeper_bench.cpp)
target_include_directories(slotkeeper_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(slotkeeper_bench PRIVATE slotkeeper_core orvex_test_support benchmark::benchmark Threads::Threads)
add_dependencies(slotkeeper_bench slotkeeper)
