// Who is on the other end of a loopback TCP connection: the uid that owns
// the client's socket, asked of the kernel through sock_diag. Used to serve
// nobody but the user who started the browser; the answer changes no byte
// on the wire.
//
// Thread-safety: each call opens and closes its own netlink socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace orvex::zuza::browser {

// The owner uid of the peer socket of the connected IPv4 TCP socket `fd`,
// or nullopt when it cannot be learnt (callers then refuse the peer).
std::optional<uid_t> peerSocketOwner(int fd);

}  // namespace orvex::zuza::browser
