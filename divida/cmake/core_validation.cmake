# Record validators, event validation and the neighbouring subsystems'
# record checks and digests, compiled into divida_core (the loader runs
# them over every stored record and event); with their tests.

target_sources(divida_core PRIVATE
  ${PROJECT_SOURCE_DIR}/divida/core/record_validators.cpp
  ${PROJECT_SOURCE_DIR}/divida/delegation/human_input_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/usage/usage_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/usage/credential_binding_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/usage/diagnostic_validation.cpp)

orvex_test(divida_validation_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/divida/core/record_validators_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/core/event_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/usage/usage_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/usage/credential_binding_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/usage/diagnostic_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/delegation/human_input_validation_test.cpp
  DEPS divida_core)
