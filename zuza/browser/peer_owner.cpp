/*
 * Finds the uid that owns the client end of a loopback IPv4 TCP connection. It reads both endpoint
 * addresses of the accepted socket and asks the kernel's sock_diag netlink interface about the
 * socket whose source and destination are the mirror of ours. It then checks that the reply is of
 * the expected type, fits in the bytes received, and names that same four-tuple.
 */
#include "zuza/browser/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zuza/core/fd.h"

namespace orvex::zuza::browser {
namespace {

// The kernel answers a lookup of one socket at once; this bounds the wait
// should it not.
constexpr int kDiagReplyTimeoutMs = 1000;
// Room for one reply message, which is all this code reads.
constexpr std::size_t kDiagReplyBytes = 8192;

// The netlink header followed directly by the diag request, sent as a single datagram whose
// nlmsg_len is the size of the whole struct.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

std::optional<uid_t> peerSocketOwner(int fd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t localLen = sizeof local;
  socklen_t remoteLen = sizeof remote;
  // IPv6 and any other address family give nullopt.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return std::nullopt;
  }

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;

  // The client's socket has the peer's address as its source and ours as
  // its destination.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All bits set matches the socket in any TCP state.
  request.body.idiag_states = ~0u;
  // Ports and addresses stay in network byte order, just as getsockname and getpeername return
  // them, so no conversion is needed.
  request.body.id.idiag_sport = remote.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  // With no cookie, the kernel looks the socket up by its four-tuple alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent =
      sendtoRetry(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  pollfd p{diag.get(), POLLIN, 0};
  const int ready = pollRetry(&p, 1, kDiagReplyTimeoutMs);
  // Zero means the timeout passed and a negative value means poll failed; both give nullopt.
  if (ready <= 0) return std::nullopt;

  alignas(nlmsghdr) char reply[kDiagReplyBytes];
  const ssize_t got = recvRetry(diag.get(), reply, sizeof reply, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;

  nlmsghdr header{};
  std::memcpy(&header, reply, sizeof header);
  // Rejects error replies, lengths beyond what was received, and messages too short to hold an
  // inet_diag_msg.
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > static_cast<std::size_t>(got) ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg message{};
  // The diag message starts at the aligned header length, not directly after sizeof(nlmsghdr).
  std::memcpy(&message, reply + NLMSG_HDRLEN, sizeof message);
  // The answer must be about the socket asked for.
  if (message.id.idiag_sport != remote.sin_port || message.id.idiag_dport != local.sin_port ||
      message.id.idiag_src[0] != remote.sin_addr.s_addr ||
      message.id.idiag_dst[0] != local.sin_addr.s_addr) {
    return std::nullopt;
  }
  return static_cast<uid_t>(message.idiag_uid);
}

}  // namespace orvex::zuza::browser
