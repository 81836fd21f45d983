# Tasks and runs through the built daemon, across restarts.
orvex_test(divida_task_runs_e2e_test
  SOURCES daemon_fixture.cpp task_runs_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB
  # Its rounds of kills take many times longer on a busy machine; the limit
  # only guards against a hang.
  TIMEOUT 2400)
add_dependencies(divida_task_runs_e2e_test orvex-divida)
target_compile_definitions(divida_task_runs_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
