// Record types owned by runtime sessions and remote execution.
//
// Types whose field table is still empty are not yet stored by any
// handler: their sections are written as empty lists until the owning
// subsystem gives them their full form.
#pragma once

#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

struct RuntimeSession {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RuntimeSession&) const = default;
};

struct RuntimeMessage {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const RuntimeMessage&) const = default;
};

}  // namespace orvex::divida
