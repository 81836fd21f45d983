// Record types owned by workflows, routines, crews, triggers and handoffs.
//
// Types whose field table is still empty are not yet stored by any
// handler: their sections are written as empty lists until the owning
// subsystem gives them their full form.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"
#include "divida/orchestration/invocation_authority.h"

namespace orvex::divida {

struct Trigger {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Trigger&) const = default;
};

struct Handoff {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Handoff&) const = default;
};

struct Crew {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Crew&) const = default;
};

struct WorkflowDefinition {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const WorkflowDefinition&) const = default;
};

struct WorkflowRun {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const WorkflowRun&) const = default;
};

struct WorkflowAttachment {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const WorkflowAttachment&) const = default;
};

struct WorkflowStepRun {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const WorkflowStepRun&) const = default;
};

struct RoutineAttachment {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RoutineAttachment&) const = default;
};

struct RoutineState {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RoutineState&) const = default;
};

struct RoutineFiring {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RoutineFiring&) const = default;
};

}  // namespace orvex::divida
