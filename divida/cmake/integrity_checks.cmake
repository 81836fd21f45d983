# The load-time checks of a whole-state document: the consistency checks of
# its sections and ledgers and the integrity pass over the links between its
# records, compiled into divida_core (the loader runs them before it installs
# anything); with their tests.

target_sources(divida_core PRIVATE
  ${PROJECT_SOURCE_DIR}/divida/core/load_lookups.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/consistency_ledgers.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/consistency_runtime.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/integrity_checks.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/integrity_pass_routines.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/integrity_pass_delegations.cpp
  ${PROJECT_SOURCE_DIR}/divida/core/integrity_pass_requests.cpp)

# One-field changes of a small valid state, each refused by the check it
# breaks; the checks' own helpers.
orvex_test(divida_load_checks_test
  SOURCES ${PROJECT_SOURCE_DIR}/divida/core/load_checks_test.cpp
          ${PROJECT_SOURCE_DIR}/divida/core/integrity_checks_test.cpp
  DEPS divida_core divida_core_testing)
