# branchyard: a repository snapshot and its panel over 50 worktrees and
# 2,000 branches beside the git commands it runs, started directly; and the
# merge-target chooser over 2,000 branches.
add_executable(branchyard_bench branchyard_bench.cpp)
target_include_directories(branchyard_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(branchyard_bench PRIVATE branchyard_core benchmark::benchmark)
