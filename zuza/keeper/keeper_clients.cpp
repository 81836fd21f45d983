// The keeper's side of every connection: accepting, the handshake deadline,
// reading and handling frames, output queues, fan-out, replay and the exit
// status delivery.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "zuza/core/takeover.h"
#include "common/posix/retrying_calls.h"
#include "zuza/keeper/keeper_log.h"
#include "zuza/keeper/keeper_state.h"

namespace orvex::zuza {
namespace {

// Applies the size to the pseudo-terminal with TIOCSWINSZ. A missing master or a failing ioctl is
// only logged, and every caller ignores the result, so a size the terminal refuses never drops a
// client.
bool setWindowSize(Keeper& k, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (!k.master.valid() || ::ioctl(k.master.get(), TIOCSWINSZ, &ws) != 0) {
    keeperlog::logSetSizeFailed();
    return false;
  }
  return true;
}

// Queues `bytes` as output frames of at most kMaxOutputPayload bytes.
Result<void> queueOutput(ClientSlot& c, std::span<const uint8_t> bytes) {
  // Each pass queues at most kMaxOutputPayload bytes, and an empty span queues nothing. A failing
  // append returns at once and does not take back the frames already queued by earlier passes.
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kMaxOutputPayload);
    if (auto ok = c.queue.appendFrame(typeByte(FrameType::Output), bytes.first(n)); !ok) return ok;
    bytes = bytes.subspan(n);
  }
  return {};
}

// Frames needed for `bytes` of output.
size_t outputFrames(size_t bytes) { return (bytes + kMaxOutputPayload - 1) / kMaxOutputPayload; }

// Sends the ring between ReplayStart and ReplayEnd, older part first, so the bytes arrive in the
// order the shell wrote them. The two parts are queued separately, so no frame spans the wrap
// point, as the replay test checks. Because of the reservation, a queue that cannot take the whole
// replay fails before any marker is queued.
Result<void> queueReplay(Keeper& k, ClientSlot& c) {
  const size_t older = k.ring.olderPart().size();
  const size_t newer = k.ring.newerPart().size();
  const size_t frames = outputFrames(older) + outputFrames(newer) + 2;  // and the two markers
  // Covers all payload bytes plus one header per frame, the two empty marker frames included.
  if (auto ok = c.queue.reserveMore(older + newer + frames * kFrameHeaderSize); !ok) return ok;
  if (auto ok = c.queue.appendFrame(typeByte(FrameType::ReplayStart)); !ok) return ok;
  if (auto ok = queueOutput(c, k.ring.olderPart()); !ok) return ok;
  if (auto ok = queueOutput(c, k.ring.newerPart()); !ok) return ok;
  return c.queue.appendFrame(typeByte(FrameType::ReplayEnd));
}

// The payload must be exactly four bytes: columns, then rows, each read by getU16. A wrong length
// or a zero dimension gives InvalidWinsize, which drops the client; the "attach with 0 columns"
// test row shows this.
Result<void> readWinsize(std::span<const uint8_t> payload, uint16_t& cols, uint16_t& rows) {
  if (payload.size() != 4) return fail(Error::InvalidWinsize);
  cols = getU16(payload.data());
  rows = getU16(payload.data() + 2);
  if (cols == 0 || rows == 0) return fail(Error::InvalidWinsize);
  return {};
}

// On the first Attach, queues the replay, marks the client attached and records the attach time.
// On a later Attach, it acts as a resize that also rewrites the metadata, but only when the size
// differs from the stored one. The terminal size is set on every Attach either way.
Result<void> handleAttach(Keeper& k, ClientSlot& c, std::span<const uint8_t> payload) {
  uint16_t cols = 0;
  uint16_t rows = 0;
  if (auto ok = readWinsize(payload, cols, rows); !ok) return ok;
  setWindowSize(k, cols, rows);
  // If the replay cannot be queued, the client stays unattached and the returned error drops it.
  bool first = !c.attached;
  if (first) {
    if (auto ok = queueReplay(k, c); !ok) return ok;
    c.attached = true;
    k.lastAttachedAt = wallSeconds();
    // The client waits for its replay; the metadata file can wait for it.
    // A failure here shows again at the loop's own flush, which drops the client.
    (void)c.queue.flush(c.fd.get());
  } else if (cols == k.cols && rows == k.rows) {
    // A repeated Attach with the stored size leaves the metadata file untouched.
    return {};
  }
  k.cols = cols;
  k.rows = rows;
  // A failed metadata write is only logged; the attach still counts as done.
  if (auto ok = writeKeeperMeta(k); !ok) keeperlog::metadataUpdateFailed(ok.error());
  return {};
}

// Any error returned here stops readAndParse, and serveClient then marks the client as dropping.
// Unknown type bytes return success and are skipped, as the "unknown types are ignored" test row
// shows.
Result<void> handleFrame(Keeper& k, ClientSlot& c, const FrameView& frame) {
  std::span<const uint8_t> payload = frame.payload;
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Attach: return handleAttach(k, c, payload);
    case FrameType::Input:
      // Input and Resize need an earlier Attach; without one, NotAttached closes the connection.
      if (!c.attached) return fail(Error::NotAttached);
      return k.input.append(payload);
    case FrameType::Resize: {
      if (!c.attached) return fail(Error::NotAttached);
      uint16_t cols = 0;
      uint16_t rows = 0;
      if (auto ok = readWinsize(payload, cols, rows); !ok) return ok;
      // Changes only the terminal. k.cols, k.rows and the metadata follow Attach frames alone.
      setWindowSize(k, cols, rows);
      return {};
    }
    // Needs no attach. The Pong is queued behind any output already waiting, so it arrives after
    // that output.
    case FrameType::Ping: return c.queue.appendFrame(typeByte(FrameType::Pong));
    case FrameType::Hello: {
      // An empty Hello counts as version 0. A matching version is accepted silently, with no reply
      // frame.
      unsigned version = payload.empty() ? 0 : payload[0];
      if (version == kProtocolVersion) return {};
      keeperlog::protocolMismatch(version, kProtocolVersion);
      // Straight to the socket, ahead of anything queued; a client that
      // cannot take six bytes now is dropped all the same.
      std::vector<uint8_t> mismatch = encodeFrame(typeByte(FrameType::VersionMismatch), std::vector<uint8_t>{kProtocolVersion});
      (void)::send(c.fd.get(), mismatch.data(), mismatch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // After the mismatch frame, this error ends the connection.
      return fail(Error::IncompatibleVersion);
    }
    case FrameType::Shutdown: {
      // The payload must be one byte: 0 for graceful, 1 for forced. The ack is queued before the
      // mode is recorded. The shutdown test shows forced ending with 137 and graceful with 143.
      if (payload.size() != 1 || payload[0] > 1) return fail(Error::InvalidShutdownRequest);
      if (auto ok = c.queue.appendFrame(typeByte(FrameType::ShutdownAck)); !ok) return ok;
      k.shutdown = payload[0] == 1 ? ShutdownMode::Forced : ShutdownMode::Graceful;
      return {};
    }
    case FrameType::PortableTakeover: {
      // Allowed only before attaching. The answer is built from the keeper's own portable
      // metadata, and a rejection goes back as an ordinary frame that keeps the connection open.
      if (c.attached) return fail(Error::AlreadyAttached);
      TakeoverAnswer answer = answerTakeoverRequest(payload, k.config.portable);
      return c.queue.appendFrame(typeByte(answer.type), answer.payload);
    }
    default: return {};
  }
}

// Reads once and handles every complete frame.
Result<void> readAndParse(Keeper& k, ClientSlot& c) {
  // When the buffer is full: if nothing has been consumed, the pending frame cannot fit and fails
  // as FrameTooLarge. Otherwise the unconsumed bytes are moved to the front to make room. The
  // buffer holds one header plus the largest client payload, so any allowed frame fits once
  // compacted.
  if (c.read_end == c.read_buffer.size()) {
    if (c.read_start == 0) return fail(Error::FrameTooLarge);
    std::memmove(c.read_buffer.data(), c.read_buffer.data() + c.read_start, c.read_end - c.read_start);
    c.read_end -= c.read_start;
    c.read_start = 0;
  }
  // One read per call. EAGAIN means no data yet and is no error. A zero-byte read is the peer
  // closing, which gives EndOfStream; probe connections log exactly this.
  ssize_t n = readRetry(c.fd.get(), c.read_buffer.data() + c.read_end, c.read_buffer.size() - c.read_end);
  if (n < 0) {
    if (errno == EAGAIN) return {};
    return fail(readErrorFromErrno(errno));
  }
  if (n == 0) return fail(Error::EndOfStream);
  c.read_end += static_cast<size_t>(n);
  // Fewer than five buffered bytes are never parsed. parseFrame returns an empty result for an
  // incomplete frame, and the loop then leaves those bytes for the next read.
  while (c.read_end - c.read_start > 4) {
    std::span<const uint8_t> buffered(c.read_buffer.data() + c.read_start, c.read_end - c.read_start);
    auto parsed = parseFrame(buffered, kMaxClientFrameLength);
    if (!parsed) return fail(parsed.error());
    if (!*parsed) break;
    if (auto ok = handleFrame(k, c, **parsed); !ok) return ok;
    // read_start advances only after the frame has been handled. When everything is consumed, both
    // offsets return to 0, so the next read starts at the front without a memmove.
    c.read_start += (*parsed)->size;
    if (c.read_start == c.read_end) c.read_start = c.read_end = 0;
  }
  return {};
}

// Closes the descriptor, clears the queue, swaps the last record into the freed place and resets
// the record left at the old last index. The order of clients therefore changes. For example, with
// three clients, removing index 0 moves record 2 to index 0 and leaves a count of 2. Forward loops
// must not advance after a removal.
void removeClientAt(Keeper& k, size_t index) {
  ClientSlot& c = k.client(index);
  c.fd.reset();
  c.queue.clear();
  size_t last = k.clientCount - 1;
  if (index != last) std::swap(k.client(index), k.client(last));
  ClientSlot& freed = k.client(last);
  freed.attached = false;
  freed.dropping = false;
  freed.read_start = freed.read_end = 0;
  freed.queue.clear();
  freed.fd.reset();
  --k.clientCount;
}

}  // namespace

// EAGAIN and ECONNABORTED end the pass without an error, and the other errnos map to errors. A
// refusal at the client limit returns true, so the loop can go on accepting and closing further
// pending connections. A failed socket setup returns false and ends the pass.
Result<bool> acceptClient(Keeper& k) {
  UniqueFd fd(acceptRetry(k.listener.get(), SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EAGAIN || errno == ECONNABORTED) return false;
    switch (errno) {
      case EMFILE: return fail(Error::ProcessFdQuotaExceeded);
      case ENFILE: return fail(Error::SystemFdQuotaExceeded);
      case ENOMEM:
      case ENOBUFS: return fail(Error::SystemResources);
      default: return fail(Error::Unexpected);
    }
  }
  // The send buffer is set before the capacity check. A connection whose socket refuses the size
  // is closed and logged without its descriptor.
  int size = kClientSendBuffer;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    fd.reset();
    keeperlog::rejectingSocketSetup();
    return false;
  }
  // At 32 clients, the new connection is closed right after accept, and the peer reads end of
  // file, as the thirty-third client in the test does.
  if (k.clientCount == kMaxClients) {
    fd.reset();
    keeperlog::rejectingAtMaxClients(kMaxClients);
    return true;
  }
  // accepted_at starts the handshake deadline that dropExpiredHandshakes and handshakeTimeout
  // measure.
  ClientSlot& c = k.client(k.clientCount++);
  c.fd = std::move(fd);
  c.accepted_at = monotonicMs();
  c.read_start = c.read_end = 0;
  c.queue.clear();
  c.attached = false;
  c.dropping = false;
  keeperlog::clientAttached(c.fd.get());
  return true;
}

// POLLOUT is requested only while bytes are unsent, so poll does not keep waking for a writable
// socket with nothing to send.
short clientPollEvents(const ClientSlot& c) {
  return static_cast<short>(POLLIN | (c.queue.unsent() > 0 ? POLLOUT : 0));
}

// Flushes, then reads, then checks the error events. A failure only marks the client as dropping,
// so indexes stay valid for the rest of the pass until removeDroppedClients runs. A probe that
// connects and closes arrives as POLLIN|POLLHUP (0x11): the read logs EndOfStream, and the poll
// check logs a second drop.
void serveClient(Keeper& k, size_t index, short revents) {
  ClientSlot& c = k.client(index);
  // Widening through unsigned short keeps a negative short from being sign-extended in the logged
  // mask.
  auto events = static_cast<unsigned>(static_cast<unsigned short>(revents));
  bool failed = false;
  if (revents & POLLOUT) {
    if (auto flushed = c.queue.flush(c.fd.get()); !flushed) {
      keeperlog::clientOutputFailed(c.fd.get(), flushed.error());
      c.dropping = true;
      failed = true;
    }
  }
  if (!failed && (revents & POLLIN)) {
    if (auto ok = readAndParse(k, c); !ok) {
      keeperlog::clientDropped(c.fd.get(), ok.error(), events, k.clientCount);
      c.dropping = true;
    }
  }
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    keeperlog::clientDroppedPoll(c.fd.get(), events, k.clientCount);
    c.dropping = true;
  }
}

void removeDroppedClients(Keeper& k) {
  // Walks backwards: a removal moves the last record into place i, and the loop has already
  // checked that record.
  for (size_t i = k.clientCount; i-- > 0;) {
    if (k.client(i).dropping) removeClientAt(k, i);
  }
}

// Removes at once, without the dropping mark, so the records after index are reordered under the
// caller.
void closeClient(Keeper& k, size_t index) { removeClientAt(k, index); }

// Queues output only for attached clients. A client whose queue refuses it, such as the slow
// client in the test with OutputBackpressure, is removed on the spot.
void fanOut(Keeper& k, std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < k.clientCount) {
    ClientSlot& c = k.client(i);
    if (!c.attached) {
      ++i;
      continue;
    }
    if (auto ok = queueOutput(c, bytes); !ok) {
      keeperlog::clientOutputQueueFull(c.fd.get(), ok.error());
      // The record moved into this place is served next.
      removeClientAt(k, i);
      continue;
    }
    ++i;
  }
}

// Only Attach sets attached; Ping and a matching Hello do not. For example, a client accepted at
// 10000 ms is removed at now = 12000, once 2000 ms have passed.
void dropExpiredHandshakes(Keeper& k, int64_t now) {
  size_t i = 0;
  while (i < k.clientCount) {
    ClientSlot& c = k.client(i);
    if (!c.attached && now - c.accepted_at >= kHandshakeDeadlineMs) {
      keeperlog::handshakeTimedOut(c.fd.get());
      removeClientAt(k, i);
      continue;
    }
    ++i;
  }
}

// Returns the smallest time left among unattached clients, clamped to 0..INT_MAX, so an overdue
// client makes poll return at once. For example, a client accepted at 10000 with now = 10500 gives
// 1500. With no unattached client, the result is -1.
int handshakeTimeout(const Keeper& k, int64_t now) {
  int64_t best = -1;
  for (size_t i = 0; i < k.clientCount; ++i) {
    const ClientSlot& c = (*k.clients)[i];
    if (c.attached) continue;
    int64_t left = std::clamp<int64_t>(c.accepted_at + kHandshakeDeadlineMs - now, 0, INT_MAX);
    if (best < 0 || left < best) best = left;
  }
  return static_cast<int>(best);
}

// Closes unattached clients at once and queues an Exit frame carrying exitCode as a u32 for each
// attached client. For up to kFinalFlushMs it then polls for writability in steps of at most
// kFinalFlushPollMs. A client is removed when its flush fails, when flush reports true, or on a
// poll error. Whatever remains at the deadline is closed.
void deliverExitAndFlush(Keeper& k) {
  std::vector<uint8_t> status;
  putU32(status, static_cast<uint32_t>(k.exitCode));
  size_t i = 0;
  while (i < k.clientCount) {
    ClientSlot& c = k.client(i);
    if (!c.attached) {
      removeClientAt(k, i);
      continue;
    }
    if (auto ok = c.queue.appendFrame(typeByte(FrameType::Exit), status); !ok) {
      keeperlog::exitStatusQueueFailed(c.fd.get(), ok.error());
      removeClientAt(k, i);
      continue;
    }
    ++i;
  }

  int64_t deadline = monotonicMs() + kFinalFlushMs;
  std::array<pollfd, kMaxClients> entries{};
  while (k.clientCount > 0) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) break;
    size_t n = k.clientCount;
    // Rebuilt every round: removals reorder the records, so entry j matches client j only for this
    // round.
    for (size_t j = 0; j < n; ++j) entries[j] = pollfd{k.client(j).fd.get(), POLLOUT, 0};
    int ready = pollRetry(entries.data(), n, static_cast<int>(std::min<int64_t>(left, kFinalFlushPollMs)));
    if (ready < 0) {
      keeperlog::finalFlushFailed(errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
      break;
    }
    // Backwards, so a removal at j only moves a record already served this round. Entries below j
    // still match their clients.
    for (size_t j = n; j-- > 0;) {
      short revents = entries[j].revents;
      if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        removeClientAt(k, j);
      } else if (revents & POLLOUT) {
        auto flushed = k.client(j).queue.flush(k.client(j).fd.get());
        if (!flushed || *flushed) removeClientAt(k, j);
      }
    }
  }
  closeAllClients(k);
}

// Removes from the end, so no record is ever swapped.
void closeAllClients(Keeper& k) {
  while (k.clientCount > 0) removeClientAt(k, k.clientCount - 1);
}

}  // namespace orvex::zuza
