/*
 * Converts the daemon's Error values to their printed names, and maps errno codes and JSON reader
 * errors onto Error. Each conversion is one switch. Any value it does not list yields "Unexpected"
 * or Error::Unexpected, so every input gets a result and none fails.
 */
#include "divida/base/error.h"

#include <cerrno>

namespace orvex::divida {

std::string_view errorName(Error error) {
  switch (error) {
// Each name in error_names.inc expands into a case that returns its own spelling. The enum in
// error.h is built from the same list, so names and enumerators cannot drift apart.
#define ORVEX_ERROR(name) \
  case Error::name:       \
    return #name;
#include "divida/base/error_names.inc"
#undef ORVEX_ERROR
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an arbitrary
  // integer.
  return "Unexpected";
}

Error errorFromErrno(int err) {
  switch (err) {
    case ENOMEM: return Error::OutOfMemory;
    case ENOENT: return Error::FileNotFound;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EWOULDBLOCK: return Error::WouldBlock;
    case EPIPE: return Error::BrokenPipe;
    case EBADF: return Error::NotOpenForWriting;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    case EIO: return Error::InputOutput;
    case EFBIG: return Error::FileTooBig;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EEXIST: return Error::PathAlreadyExists;
    case EROFS: return Error::ReadOnlyFileSystem;
    case ELOOP: return Error::SymLinkLoop;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOBUFS: return Error::SystemResources;
    case EINTR: return Error::Interrupted;
    // Any errno not listed above, including 0, becomes Unexpected.
    default: return Error::Unexpected;
  }
}

Error fromJsonError(json::JsonError error) {
  switch (error) {
    case json::JsonError::SyntaxError: return Error::SyntaxError;
    case json::JsonError::UnexpectedEndOfInput: return Error::UnexpectedEndOfInput;
    case json::JsonError::ValueTooLong: return Error::ValueTooLong;
    case json::JsonError::OutOfMemory: return Error::OutOfMemory;
  }
  return Error::Unexpected;
}

}  // namespace orvex::divida
