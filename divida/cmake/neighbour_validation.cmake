# Validators of the records that neighbouring subsystems own (runtime
# sessions, workflow and routine attachments with their schedules,
# delegation contexts, joins and workflow proposals). The loader's checks
# call them, so they are part of divida_core.
target_sources(divida_core PRIVATE
  ${PROJECT_SOURCE_DIR}/divida/remote/runtime_session_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/orchestration/workflow_attachment_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/orchestration/routine_schedule.cpp
  ${PROJECT_SOURCE_DIR}/divida/orchestration/routine_attachment_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/delegation/delegation_validation.cpp
  ${PROJECT_SOURCE_DIR}/divida/delegation/join_evaluation.cpp
  ${PROJECT_SOURCE_DIR}/divida/delegation/workflow_proposal_validation.cpp)

orvex_test(divida_neighbour_validation_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/divida/remote/runtime_session_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/orchestration/workflow_attachment_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/orchestration/routine_schedule_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/orchestration/routine_attachment_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/delegation/delegation_validation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/delegation/join_evaluation_test.cpp
    ${PROJECT_SOURCE_DIR}/divida/delegation/workflow_proposal_validation_test.cpp
  DEPS divida_core)
