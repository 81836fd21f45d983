# Cancel, retry, reattach and complete through the built daemon, across restarts.
orvex_test(divida_task_commands_e2e_test
  SOURCES daemon_fixture.cpp task_commands_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_task_commands_e2e_test orvex-divida)
target_compile_definitions(divida_task_commands_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
