# orvex-agent-hook end to end: the built program as the agents run it, with
# real git repositories the tests make, and terminal messages read on the
# master side of a pseudo-terminal the test owns.
if(TARGET orvex-agent-hook)
  orvex_test(agent_hook_e2e_test
    SOURCES hook_fixture.cpp hook_events_test.cpp hook_intake_test.cpp hook_diff_test.cpp hook_terminal_test.cpp
    DEPS orvex_e2e_support zuza_e2e_support orvex_common)
  add_dependencies(agent_hook_e2e_test orvex-agent-hook)
endif()
