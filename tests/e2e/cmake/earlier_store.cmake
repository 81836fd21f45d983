# A store an earlier build wrote (fixtures/earlier-store): the current
# build loads it and commits the same document again, and the daemon starts
# on it without a change. Links the store library for the commit without a
# request.
orvex_test(divida_earlier_store_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/earlier_store_test.cpp
  DEPS orvex_e2e_support orvex_common divida_state ZLIB::ZLIB)
if(TARGET divida_earlier_store_e2e_test)
  add_dependencies(divida_earlier_store_e2e_test orvex-divida)
  target_compile_definitions(divida_earlier_store_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
endif()
