# orvex-agent-hook's stop event on a 10,000-file repository with a 1 MiB
# change, beside the git commands it runs and `git diff`, in the same run.
if(TARGET orvex-agent-hook)
  add_executable(agent_hook_bench agent_hook_bench.cpp)
  target_include_directories(agent_hook_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(agent_hook_bench PRIVATE orvex_common orvex_test_paths benchmark::benchmark)
  add_dependencies(agent_hook_bench orvex-agent-hook)
endif()
