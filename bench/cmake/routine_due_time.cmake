# nextRoutineDueAt in its worst cases beside common schedules, and the
# minute-by-minute scan that defines its answer, in one run.
add_executable(routine_due_time_bench ${CMAKE_CURRENT_SOURCE_DIR}/routine_due_time_bench.cpp)
target_include_directories(routine_due_time_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(routine_due_time_bench PRIVATE divida_records_orchestration)
