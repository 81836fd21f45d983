// InvocationAuthority: who may start a workflow through an attachment; also
// the authority a run's workflow grant carries. In a header of its own so
// that the run records can use it without the other orchestration records.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/records/fields.h"

namespace orvex::divida {

// Who may start a workflow through an attachment; also the authority a
// run's workflow grant carries. Declaration order is stored.
enum class InvocationAuthority : std::uint8_t { UserOnly, AgentMayPropose, AgentMayInvoke };

}  // namespace orvex::divida

namespace orvex::records {
template <>
struct EnumNames<divida::InvocationAuthority> {
  static constexpr std::array<std::string_view, 3> names{"user_only", "agent_may_propose",
                                                         "agent_may_invoke"};
};
}  // namespace orvex::records

