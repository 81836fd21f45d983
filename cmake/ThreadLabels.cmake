# Run by CTest after one test binary's tests are discovered (ORVEX_LABEL_TARGET
# names the binary, ORVEX_LABEL_TESTS its tests): labels "threads" each test
# that tests/threaded-tests.txt lists for that binary, and "scale" each that
# tests/scale-tests.txt lists. The ThreadSanitizer preset runs the tests
# labelled "threads" but not "scale"; scripts/check-thread-labels keeps both
# lists true. Tests labelled "scale" are also the ones a parallel run starts
# first.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/threaded-tests.txt" orvex_threaded REGEX "^${ORVEX_LABEL_TARGET} ")
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/scale-tests.txt" orvex_scale REGEX "^${ORVEX_LABEL_TARGET} ")
list(TRANSFORM orvex_threaded REPLACE "^[^ ]+ " "")
list(TRANSFORM orvex_scale REPLACE "^[^ ]+ " "")
foreach(orvex_test IN LISTS ORVEX_LABEL_TESTS)
  # A parameterised test's CTest name ends in "  # GetParam() = ...".
  string(REGEX REPLACE "  # .*$" "" orvex_name "${orvex_test}")
  set(orvex_labels "")
  list(FIND orvex_threaded "${orvex_name}" orvex_index)
  if(NOT orvex_index EQUAL -1)
    list(APPEND orvex_labels threads)
  endif()
  list(FIND orvex_scale "${orvex_name}" orvex_index)
  if(NOT orvex_index EQUAL -1)
    list(APPEND orvex_labels scale)
    # The longest tests start first: a fresh build has no timings of its
    # own for CTest to order by, and one of these started last keeps every
    # other core idle until it ends.
    set_tests_properties("${orvex_test}" PROPERTIES COST 1000)
  endif()
  if(orvex_labels)
    set_tests_properties("${orvex_test}" PROPERTIES LABELS "${orvex_labels}")
  endif()
endforeach()
