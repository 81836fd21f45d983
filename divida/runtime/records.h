// Record types owned by the agent runtime.
//
// Types whose field table is still empty are not yet stored by any
// handler: their sections are written as empty lists until the owning
// subsystem gives them their full form.
#pragma once

#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

struct RuntimeMessageMutation {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RuntimeMessageMutation&) const = default;
};

}  // namespace orvex::divida
