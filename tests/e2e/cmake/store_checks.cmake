# The load checks as an operator sees them: the daemon starts on a store
# whose records and links hold, and refuses, untouched, one broken in a
# single field (fixtures/store).
orvex_test(divida_store_checks_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/store_checks_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
if(TARGET divida_store_checks_e2e_test)
  add_dependencies(divida_store_checks_e2e_test orvex-divida)
  target_compile_definitions(divida_store_checks_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
