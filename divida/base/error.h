// The daemon's error values. Every fallible daemon operation returns
// Result<T>, a std::expected carrying one named Error; errors travel
// unchanged to the top, where start-up prints errorName() and the control
// API maps it to a JSON-RPC code. No exception crosses a module boundary.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/json_error.h"

namespace orvex::divida {

enum class Error {
#define ORVEX_ERROR(name) name,
#include "divida/base/error_names.inc"
#undef ORVEX_ERROR
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

// The exact name, as printed in fatal reports ("WouldBlock", "CorruptStore").
std::string_view errorName(Error error);

// One errno-to-error table for the whole daemon.
Error errorFromErrno(int err);

Error fromJsonError(json::JsonError error);

}  // namespace orvex::divida
