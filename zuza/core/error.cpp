/*
 * Turns errno values into the keeper's named Error values, and names back into text. errorName
 * expands the same name list that defines the enum. The errno tables are separate switches per
 * kind of call, because one errno can mean different things: EPERM is PermissionDenied in general
 * but AccessDenied after a write. Every table falls back to Unexpected. errnoName strips the
 * leading E from the C library's symbolic name.
 */
#include "zuza/core/error.h"

#include <cerrno>
#include <cstring>

namespace orvex::zuza {

std::string_view errorName(Error error) {
  switch (error) {
// Each name in the included list becomes a case returning its own spelling, so adding a name there
// updates both the enum and this switch.
#define ORVEX_ZUZA_ERROR(name) \
  case Error::name:            \
    return #name;
#include "zuza/core/error_names.inc"
#undef ORVEX_ZUZA_ERROR
  }
  // Reached only for a value outside the enumerators, such as one cast from an out-of-range
  // integer.
  return "Unexpected";
}

Error errorFromErrno(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    case EPERM: return Error::PermissionDenied;
    case ENOENT: return Error::FileNotFound;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM: return Error::SystemResources;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EEXIST: return Error::PathAlreadyExists;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EDQUOT: return Error::DiskQuota;
    case EFBIG: return Error::FileTooBig;
    case EIO: return Error::InputOutput;
    case EAGAIN: return Error::WouldBlock;
    case EBUSY: return Error::DeviceBusy;
    case ENOTTY: return Error::NotATerminal;
    case EINVAL: return Error::InvalidArgument;
    case EPIPE: return Error::BrokenPipe;
    default: return Error::Unexpected;
  }
}

// Narrower than errorFromErrno: ENOMEM and ENOBUFS both become SystemResources, and codes like
// EACCES that this table does not list fall to Unexpected.
Error readErrorFromErrno(int err) {
  switch (err) {
    case EAGAIN: return Error::WouldBlock;
    case EIO: return Error::InputOutput;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case ENOTCONN: return Error::SocketUnconnected;
    case EISDIR: return Error::IsDir;
    case ECANCELED: return Error::Canceled;
    default: return Error::Unexpected;
  }
}

Error writeErrorFromErrno(int err) {
  switch (err) {
    case EAGAIN: return Error::WouldBlock;
    case EIO: return Error::InputOutput;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case EPIPE: return Error::BrokenPipe;
    case EPERM: return Error::AccessDenied;
    // write reports EBADF for a descriptor that is not open, or not open for writing.
    case EBADF: return Error::NotOpenForWriting;
    case ENXIO: return Error::NoDevice;
    case EBUSY: return Error::DeviceBusy;
    case EINVAL: return Error::InvalidArgument;
    case EFBIG: return Error::FileTooBig;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

Error socketErrorFromErrno(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EAFNOSUPPORT: return Error::AddressFamilyNotSupported;
    default: return Error::Unexpected;
  }
}

Error connectErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case EPERM:
    case EACCES: return Error::AccessDenied;
    // An in-progress non-blocking connect (EINPROGRESS) and EAGAIN both read as WouldBlock.
    case EAGAIN:
    case EINPROGRESS: return Error::WouldBlock;
    case EADDRINUSE: return Error::AddressInUse;
    case EADDRNOTAVAIL: return Error::AddressNotAvailable;
    case EAFNOSUPPORT: return Error::AddressFamilyNotSupported;
    case ENETUNREACH:
    case EHOSTUNREACH: return Error::NetworkUnreachable;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ETIMEDOUT: return Error::ConnectionTimedOut;
    case EALREADY: return Error::ConnectionPending;
    default: return Error::Unexpected;
  }
}

std::string_view errnoName(int err) {
  // strerrorname_np, a GNU extension, gives a name such as "ENOTTY", or null for an unknown value.
  // A null result, or one not starting with E, is reported as UNKNOWN; otherwise the view starts
  // just past the E, giving "NOTTY".
  const char* name = strerrorname_np(err);
  if (name == nullptr || name[0] != 'E') return "UNKNOWN";
  return std::string_view(name + 1);
}

}  // namespace orvex::zuza
