# Run by CTest after one test binary's tests are discovered (ORVEX_LABEL_TARGET
# names the binary, ORVEX_LABEL_TESTS its tests): labels "threads" each test
# that tests/threaded-tests.txt lists for that binary. The ThreadSanitizer
# preset runs only those; scripts/check-thread-labels keeps the list whole.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/threaded-tests.txt" orvex_listed REGEX "^${ORVEX_LABEL_TARGET} ")
list(TRANSFORM orvex_listed REPLACE "^[^ ]+ " "")
foreach(orvex_test IN LISTS ORVEX_LABEL_TESTS)
  # A parameterised test's CTest name ends in "  # GetParam() = ...".
  string(REGEX REPLACE "  # .*$" "" orvex_name "${orvex_test}")
  list(FIND orvex_listed "${orvex_name}" orvex_index)
  if(NOT orvex_index EQUAL -1)
    set_tests_properties("${orvex_test}" PROPERTIES LABELS threads)
  endif()
endforeach()
