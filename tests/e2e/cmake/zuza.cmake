# orvex-zuza end to end: the built program with a real bash on
# pseudo-terminals the tests allocate, and the permission cases run as an
# unprivileged user through setpriv.
orvex_library(zuza_e2e_support
  SOURCES zuza_pty.cpp zuza_replay_stream.cpp zuza_fixture.cpp
  DEPS orvex_e2e_support GTest::gtest)

orvex_test(zuza_session_e2e_test
  SOURCES zuza_session_test.cpp zuza_inventory_test.cpp
  DEPS zuza_e2e_support orvex_e2e_support)
if(TARGET zuza_session_e2e_test)
  add_dependencies(zuza_session_e2e_test orvex-zuza)
endif()
