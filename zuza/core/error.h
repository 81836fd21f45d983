// The keeper program's error values. Every fallible operation of orvex-zuza
// returns Result<T>, a std::expected carrying one named Error; messages print
// the bare name. Operating-system failures map to names by errno, with a few
// call-specific tables (reads, writes, connect) where the names differ.
// Everything here is pure and thread-safe.
#pragma once

#include <expected>
#include <string_view>

namespace orvex::zuza {

enum class Error {
#define ORVEX_ZUZA_ERROR(name) name,
#include "zuza/core/error_names.inc"
#undef ORVEX_ZUZA_ERROR
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

// The exact name ("WouldBlock").
std::string_view errorName(Error error);

// The general errno mapping: EACCES AccessDenied, ENOENT FileNotFound,
// EMFILE ProcessFdQuotaExceeded, ENFILE SystemFdQuotaExceeded, ENOMEM
// SystemResources, plus the file-system names (ENOTDIR NotDir, EEXIST
// PathAlreadyExists, ...); anything without a name of its own is Unexpected.
Error errorFromErrno(int err);

// Names of a failed read(2) and write(2) on a descriptor.
Error readErrorFromErrno(int err);
Error writeErrorFromErrno(int err);

// Names of a failed socket(2) and connect(2) on a Unix stream socket.
Error socketErrorFromErrno(int err);
Error connectErrorFromErrno(int err);

// The errno's symbolic name without its leading E ("NOTTY" for ENOTTY), as
// log lines print it after a dot; "UNKNOWN" for a value without a name.
std::string_view errnoName(int err);

}  // namespace orvex::zuza
