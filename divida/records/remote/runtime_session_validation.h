// The validity rules of a runtime session record, checked before a session
// is stored and for every session of a loaded state: well-formed ids and
// digests, bounded and clean backend texts, consistent times and flags, an
// execution binding that is whole or absent, and a capability snapshot that
// agrees with the session it belongs to.
//
// Pure function over one record; no allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "divida/base/error.h"
#include "divida/records/remote/records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxBackendIdBytes = 64;
inline constexpr std::size_t kMaxBackendSessionIdBytes = 512;
inline constexpr std::size_t kMaxExecutableVersionBytes = 256;
// ACP protocol versions a session may have agreed with its agent.
inline constexpr std::uint8_t kMinAcpProtocolVersion = 1;
inline constexpr std::uint8_t kMaxAcpProtocolVersion = 2;

// Success, or InvalidRuntimeSession at the first rule the record breaks.
Result<void> validateRuntimeSession(const RuntimeSession& session);

}  // namespace orvex::divida
