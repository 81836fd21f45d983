/*
 * Encodes and decodes keeper frames and moves them over a Unix stream socket. The put and get
 * helpers handle big-endian integers. appendFrameHeader writes L as the payload size plus one for
 * the type byte, and both encodeFrame and writeFrame use it. parseFrame works only on bytes
 * already buffered. readFrame pulls the header and then the payload through readFully, while
 * writeFrame pushes both through sendAll; both loops wait in waitFdReady on EAGAIN, so blocking
 * and non-blocking descriptors share one path.
 */
#include "zuza/core/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/posix/retrying_calls.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {

void putU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  // Shifts of 24, 16, 8 and 0 emit the most significant byte first, so 0x01020304 becomes 01 02 03
  // 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// p[0] is promoted to int before the shift, so its bits survive until the cast narrows the result
// to 16 bits.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The high word comes from the first four bytes and the low word from the next four.
uint64_t getU64(const uint8_t* p) { return (uint64_t{getU32(p)} << 32) | getU32(p + 4); }

void appendFrameHeader(std::vector<uint8_t>& out, uint8_t type, size_t payloadSize) {
  // L counts the type byte, so a 2-byte payload gives L = 3. The cast truncates very large sizes;
  // writeFrame rejects those first, and encodeFrame's callers must keep the payload below
  // kMaxFrameLength.
  putU32(out, static_cast<uint32_t>(payloadSize + 1));
  out.push_back(type);
}

std::vector<uint8_t> encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderSize + payload.size());
  appendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encodeWinsize(uint16_t cols, uint16_t rows) {
  std::vector<uint8_t> out;
  putU16(out, cols);
  putU16(out, rows);
  return out;
}

Result<std::optional<FrameView>> parseFrame(std::span<const uint8_t> buffered, uint32_t maxLength) {
  // Fewer than five bytes cannot hold the length and the type, so this asks for more bytes without
  // checking anything.
  if (buffered.size() < kFrameHeaderSize) return std::optional<FrameView>{};
  uint32_t length = getU32(buffered.data());
  // The length is judged as soon as the header is present, so a bad L fails at once rather than
  // after waiting for its payload.
  if (length == 0 || length > kMaxFrameLength) return fail(Error::InvalidFrameLength);
  if (length > maxLength) return fail(Error::FrameTooLarge);
  // Total is the four length bytes plus L: for 00 00 00 03 02 'h' 'i', L = 3 and total = 7.
  size_t total = size_t{length} + 4;
  if (buffered.size() < total) return std::optional<FrameView>{};
  FrameView view;
  view.type = buffered[4];
  // L - 1 cannot wrap because L = 0 was rejected above; L = 1 gives an empty payload.
  view.payload = buffered.subspan(kFrameHeaderSize, length - 1);
  view.size = total;
  return std::optional<FrameView>{view};
}

Result<void> waitFdReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // The timeout is infinite, so only a poll failure or a readiness report ends the wait. ENOMEM
    // gets its own name; any other poll failure is Unexpected.
    if (pollRetry(&entry, 1, -1) < 0) return fail(errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A readable hang-up still has bytes to deliver; let the read see them.
      if ((events & POLLIN) && (entry.revents & POLLIN)) return {};
      return fail(Error::BrokenPipe);
    }
    // If none of the requested events was reported, the loop polls again.
    if (entry.revents & events) return {};
  }
}

Result<UniqueFd> connectSocketPath(std::string_view path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(socketErrorFromErrno(errno));
  // Requiring the size to be below the limit leaves at least one byte of the value-initialised
  // sun_path after the path, so the path stays zero-terminated.
  if (path.size() >= kSocketPathLimit) return fail(Error::PathTooLong);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connectRetry(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  return fail(connectErrorFromErrno(errno));
}

Result<UniqueFd> connectSession(std::string_view sessionId) {
  // sessionPath both checks the id and builds the path. Its error passes through unchanged; for a
  // malformed id the tests expect InvalidSessionId.
  auto path = sessionPath(sessionId);
  if (!path) return fail(path.error());
  return connectSocketPath(*path);
}

namespace {

Result<void> sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE. Each call moves at
    // most kMaxIoChunk bytes.
    ssize_t n = sendRetry(fd, data, std::min(size, kMaxIoChunk), MSG_NOSIGNAL);
    // send fails with ENOTSOCK on a descriptor that is not a socket, so those fall back to a plain
    // write of the same chunk.
    if (n < 0 && errno == ENOTSOCK) n = writeRetry(fd, data, std::min(size, kMaxIoChunk));
    if (n < 0) {
      // A non-blocking descriptor whose buffer is full waits until it is writable, then retries
      // the same bytes.
      if (errno == EAGAIN) {
        if (auto ok = waitFdReady(fd, POLLOUT); !ok) return ok;
        continue;
      }
      return fail(writeErrorFromErrno(errno));
    }
    if (n == 0) return fail(Error::BrokenPipe);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Reads exactly `size` bytes; returns the count read before a clean end of
// stream (less than `size` only then).
Result<size_t> readFully(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = readRetry(fd, data + got, std::min(size - got, kMaxIoChunk));
    if (n < 0) {
      if (errno == EAGAIN) {
        if (auto ok = waitFdReady(fd, POLLIN); !ok) return fail(ok.error());
        continue;
      }
      return fail(readErrorFromErrno(errno));
    }
    // A zero-byte read is end of stream. The count so far is returned, and the caller decides
    // whether it means a clean close or a truncated frame.
    if (n == 0) return got;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

Result<void> writeFrame(int fd, uint8_t type, std::span<const uint8_t> payload) {
  // Checked before anything is sent, so an oversize frame leaves the stream untouched. The largest
  // accepted payload, kMaxFrameLength - 1 bytes, gives L exactly kMaxFrameLength.
  if (payload.size() >= kMaxFrameLength) return fail(Error::FrameTooLarge);
  std::vector<uint8_t> header;
  appendFrameHeader(header, type, payload.size());
  // The header and payload go out in two sends, so the payload is never copied into a combined
  // buffer.
  if (auto ok = sendAll(fd, header.data(), header.size()); !ok) return ok;
  return sendAll(fd, payload.data(), payload.size());
}

Result<std::optional<Frame>> readFrame(int fd) {
  uint8_t header[kFrameHeaderSize];
  auto got = readFully(fd, header, sizeof header);
  if (!got) return fail(got.error());
  // Zero header bytes means a clean close between frames; one to four bytes means a truncated
  // header.
  if (*got == 0) return std::optional<Frame>{};
  if (*got < sizeof header) return fail(Error::UnexpectedEof);
  uint32_t length = getU32(header);
  // Unlike parseFrame, no caller-supplied bound applies here, so any L up to kMaxFrameLength is
  // read.
  if (length == 0 || length > kMaxFrameLength) return fail(Error::InvalidFrameLength);
  Frame frame;
  frame.type = header[4];
  // A type-only frame has no payload to read.
  if (length == 1) return std::optional<Frame>{std::move(frame)};
  try {
    // The buffer is sized from the peer's L before any payload bytes arrive, up to about 4 MiB. An
    // allocation failure is returned as OutOfMemory rather than thrown.
    frame.payload.resize(length - 1);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  auto body = readFully(fd, frame.payload.data(), frame.payload.size());
  if (!body) return fail(body.error());
  if (*body < frame.payload.size()) return fail(Error::UnexpectedEof);
  return std::optional<Frame>{std::move(frame)};
}

}  // namespace orvex::zuza
