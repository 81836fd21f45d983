// Keeper frames: u32 big-endian length L (type byte + payload), one type
// byte, the payload. This header holds the wire constants, byte-order
// helpers, a pure frame parser over a buffer (the keeper's reader and the
// fuzz target use it) and the client primitives connectSession, writeFrame
// and readFrame over a blocking or non-blocking socket.
//
// Everything is thread-safe; the socket primitives are as safe as the
// descriptor's use by one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zuza/core/error.h"
#include "zuza/core/fd.h"

namespace orvex::zuza {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kFrameHeaderSize = 5;
// The largest length field any reader accepts (payload up to 4 MiB - 1).
inline constexpr uint32_t kMaxFrameLength = 0x400000;
// The keeper's own bound on what a client may send: a 16 KiB payload.
inline constexpr uint32_t kMaxClientFrameLength = 0x4001;
inline constexpr size_t kMaxClientPayload = kMaxClientFrameLength - 1;
// Terminal output is cut into frames of at most this many bytes.
inline constexpr size_t kMaxOutputPayload = 32768;
// One read or write call moves at most this many bytes (the kernel's limit).
inline constexpr size_t kMaxIoChunk = 2147479552;

enum class FrameType : uint8_t {
  Attach = 1,
  Input = 2,
  Resize = 3,
  Output = 4,
  Exit = 5,
  Ping = 6,
  Pong = 7,
  Hello = 8,
  VersionMismatch = 9,
  ReplayStart = 10,
  ReplayEnd = 11,
  Shutdown = 12,
  ShutdownAck = 13,
  PortableTakeover = 14,
  TakeoverAccepted = 15,
  TakeoverRejected = 16,
};

inline constexpr uint8_t typeByte(FrameType type) { return static_cast<uint8_t>(type); }

// Big-endian helpers.
void putU16(std::vector<uint8_t>& out, uint16_t value);
void putU32(std::vector<uint8_t>& out, uint32_t value);
void putU64(std::vector<uint8_t>& out, uint64_t value);
uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);
uint64_t getU64(const uint8_t* p);

// The whole frame's bytes. The payload must be below kMaxFrameLength bytes.
std::vector<uint8_t> encodeFrame(uint8_t type, std::span<const uint8_t> payload = {});
void appendFrameHeader(std::vector<uint8_t>& out, uint8_t type, size_t payloadSize);

// The 4-byte window size payload of attach and resize (columns, rows).
std::vector<uint8_t> encodeWinsize(uint16_t cols, uint16_t rows);

// A frame found at the front of a buffer; the payload points into it.
struct FrameView {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
  size_t size = 0;  // bytes the frame occupies in the buffer (4 + L)
};

// Parses the first frame of `buffered`: nullopt when more bytes are needed;
// InvalidFrameLength for L = 0 or L above kMaxFrameLength; FrameTooLarge for
// L above `maxLength` (which is at most kMaxFrameLength).
Result<std::optional<FrameView>> parseFrame(std::span<const uint8_t> buffered, uint32_t maxLength);

// A frame read by readFrame: the type byte (unknown types included) and an
// owned payload.
struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// Waits without time limit until `fd` reports one of `events` (POLLIN or
// POLLOUT). Error, hang-up and invalid-descriptor reports are BrokenPipe.
Result<void> waitFdReady(int fd, short events);

// Connects a blocking, close-on-exec Unix stream socket to the session's
// socket (<dir>/<id>.sock). PathTooLong for a path of 108 bytes or more.
Result<UniqueFd> connectSession(std::string_view sessionId);
Result<UniqueFd> connectSocketPath(std::string_view path);

// Sends one whole frame; FrameTooLarge (nothing written) for a payload of
// kMaxFrameLength bytes or more.
Result<void> writeFrame(int fd, uint8_t type, std::span<const uint8_t> payload = {});
inline Result<void> writeFrame(int fd, FrameType type, std::span<const uint8_t> payload = {}) {
  return writeFrame(fd, typeByte(type), payload);
}

// Reads one frame: nullopt when the peer closed cleanly between frames;
// UnexpectedEof inside a frame; InvalidFrameLength for L = 0 or too large.
Result<std::optional<Frame>> readFrame(int fd);

}  // namespace orvex::zuza
