# The file browser in a real browser: Debian's chromium, headless (installed
# by `scripts/setup --tests`), driven by the playwright-core of tests/peers
# against the built `orvex-zuza serve`.
find_program(ORVEX_NODE_EXECUTABLE node)
if(ORVEX_NODE_EXECUTABLE)
  add_test(NAME zuza_browser_chromium_e2e_test
    COMMAND ${ORVEX_NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/peers/browser-file-browser.mjs
            $<TARGET_FILE:orvex-zuza> /usr/bin/chromium)
  # Far above the few seconds a run takes; a browser that hangs still ends.
  # The file browser serves on threads: the tsan stage runs it too.
  set_tests_properties(zuza_browser_chromium_e2e_test PROPERTIES TIMEOUT 300 LABELS threads)
else()
  message(WARNING "node not found: the file browser's browser test is not added (run scripts/setup)")
endif()
