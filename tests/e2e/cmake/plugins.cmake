# The panel plug-ins end to end: the kit's protocol through a demonstration
# plug-in, and slotkeeper over real queue directories, with real slot-owner
# processes and inotify, driven through pipes as the host drives them.
orvex_library(plugin_e2e_support
  SOURCES plugin_host.cpp
  DEPS orvex_test_support GTest::gtest)

orvex_test(plugin_kit_e2e_test
  SOURCES plugin_kit_e2e_test.cpp
  DEPS plugin_e2e_support orvex_common)
if(TARGET plugin_kit_e2e_test)
  add_dependencies(plugin_kit_e2e_test plugin-kit-demo)
endif()

orvex_test(slotkeeper_e2e_test
  SOURCES slotkeeper_protocol_test.cpp slotkeeper_watcher_test.cpp slotkeeper_fixture.cpp
  DEPS plugin_e2e_support orvex_common)
if(TARGET slotkeeper_e2e_test)
  add_dependencies(slotkeeper_e2e_test slotkeeper)
endif()

orvex_test(churnscope_e2e_test
  SOURCES churnscope_e2e_test.cpp
  DEPS plugin_e2e_support orvex_common)
if(TARGET churnscope_e2e_test)
  add_dependencies(churnscope_e2e_test churnscope)
endif()

orvex_test(stelko_progress_e2e_test
  SOURCES stelko_progress_e2e_test.cpp
  DEPS plugin_e2e_support orvex_common)
if(TARGET stelko_progress_e2e_test)
  add_dependencies(stelko_progress_e2e_test stelko-progress)
endif()

# Copying a path runs the real clipboard tool (xclip) against a private
# display (Xvfb) of the test's own.
orvex_test(branchyard_e2e_test
  SOURCES branchyard_test.cpp
  DEPS plugin_e2e_support orvex_test_support orvex_common)
if(TARGET branchyard_e2e_test)
  add_dependencies(branchyard_e2e_test branchyard)
endif()
