# The event stream through the built daemon, read line by line while it runs.
orvex_test(divida_event_stream_e2e_test
  SOURCES daemon_fixture.cpp event_stream_test.cpp
  DEPS orvex_e2e_support orvex_common ZLIB::ZLIB)
add_dependencies(divida_event_stream_e2e_test orvex-divida)
target_compile_definitions(divida_event_stream_e2e_test PRIVATE ORVEX_PYTHON3="${Python3_EXECUTABLE}")
