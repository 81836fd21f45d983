/*
 * Tests the frame codec and the socket primitives against fixed bytes. Encoding is checked byte by
 * byte, and parseFrame is checked through a table of buffers and bounds. readFrame and writeFrame
 * run over a connected socketpair, where closing one end stands for the peer leaving. Connect
 * errors come from a temporary directory: a missing path, a socket that is bound but never
 * listening, an overlong path and a malformed session id.
 */
#include "zuza/core/frame.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "zuza/core/testing/temp_dir.h"

namespace orvex::zuza {
namespace {

using Bytes = std::vector<uint8_t>;

// A connected pair of stream sockets: bytes written on a arrive on b, and resetting either end
// closes it.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

TEST(FrameBytesTest, FixedFrames) {
  // Hello carrying the version byte: L = 2 (type plus one byte), type 0x08, payload 0x01.
  EXPECT_EQ(encodeFrame(typeByte(FrameType::Hello), Bytes{kProtocolVersion}), (Bytes{0, 0, 0, 2, 0x08, 0x01}));
  // 80 columns and 24 rows encode as 00 50 00 18, so with the type byte L = 5.
  EXPECT_EQ(encodeFrame(typeByte(FrameType::Attach), encodeWinsize(80, 24)),
            (Bytes{0, 0, 0, 5, 0x01, 0x00, 0x50, 0x00, 0x18}));
  EXPECT_EQ(encodeFrame(typeByte(FrameType::Shutdown), Bytes{1}), (Bytes{0, 0, 0, 2, 0x0C, 0x01}));
  // With no payload, L = 1 and the frame is just the length and type 0x0F.
  EXPECT_EQ(encodeFrame(typeByte(FrameType::TakeoverAccepted)), (Bytes{0, 0, 0, 1, 0x0F}));
}

TEST(FrameBytesTest, ParseTable) {
  struct Case {
    Bytes bytes;
    uint32_t max;
    const char* what;
    std::optional<Error> error;
    bool complete;
  };
  Bytes full{0, 0, 0, 3, 2, 'h', 'i'};
  // The two 0x400001 rows show that the absolute limit applies whether the caller's bound is
  // larger or smaller. The 0x4001 and 0x400000 rows show that a length exactly at its bound is
  // accepted and simply waits for its payload.
  const Case cases[] = {
      {{}, kMaxClientFrameLength, "empty", std::nullopt, false},
      {{0, 0, 0, 3, 2}, kMaxClientFrameLength, "header only, payload owed", std::nullopt, false},
      {{0, 0, 0, 3, 2, 'h'}, kMaxClientFrameLength, "short payload", std::nullopt, false},
      {full, kMaxClientFrameLength, "complete", std::nullopt, true},
      {{0, 0, 0, 1, 6}, kMaxClientFrameLength, "L = 1", std::nullopt, true},
      {{0, 0, 0, 0, 6}, kMaxClientFrameLength, "L = 0", Error::InvalidFrameLength, false},
      {{0, 0x40, 0, 1, 2}, kMaxFrameLength, "L = 0x400001", Error::InvalidFrameLength, false},
      {{0, 0x40, 0, 1, 2}, kMaxClientFrameLength, "L = 0x400001 to the keeper", Error::InvalidFrameLength, false},
      {{0, 0, 0x40, 0x02, 2}, kMaxClientFrameLength, "L = 0x4002", Error::FrameTooLarge, false},
      {{0, 0, 0x40, 0x01, 2}, kMaxClientFrameLength, "L = 0x4001 waits for its payload", std::nullopt, false},
      {{0, 0x40, 0, 0, 4}, kMaxFrameLength, "L = 0x400000 to a client", std::nullopt, false},
  };
  // An error row must fail with exactly that error. Every other row must succeed, and is complete
  // only when the whole frame is buffered.
  for (const auto& c : cases) {
    auto parsed = parseFrame(c.bytes, c.max);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->has_value(), c.complete) << c.what;
  }
  auto frame = parseFrame(full, kMaxClientFrameLength);
  EXPECT_EQ((*frame)->type, 2);
  // size is 4 + L = 7, the number of bytes the caller drops from its buffer.
  EXPECT_EQ((*frame)->size, 7u);
  EXPECT_EQ(Bytes((*frame)->payload.begin(), (*frame)->payload.end()), (Bytes{'h', 'i'}));
}

TEST(FrameIoTest, RoundTripAndCleanClose) {
  SocketPair s;
  ASSERT_TRUE(writeFrame(s.a.get(), FrameType::Ping));
  Bytes payload{1, 2, 3};
  ASSERT_TRUE(writeFrame(s.a.get(), FrameType::Output, payload));
  // Closing the writer after both frames are queued lets the reader get both and then a clean end.
  s.a.reset();
  auto ping = readFrame(s.b.get());
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->type, typeByte(FrameType::Ping));
  EXPECT_TRUE((*ping)->payload.empty());
  auto out = readFrame(s.b.get());
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->payload, payload);
  auto end = readFrame(s.b.get());
  ASSERT_TRUE(end);
  // A close between frames is a success carrying no frame, not an error.
  EXPECT_FALSE(end->has_value());
}

TEST(FrameIoTest, ReadErrors) {
  struct Case {
    Bytes sent;
    Error expected;
    const char* what;
  };
  // Each case writes raw bytes, closes the writer and reads. A close anywhere inside a frame is
  // UnexpectedEof, while a bad length fails before any payload is awaited.
  const Case cases[] = {
      {{0, 0, 0}, Error::UnexpectedEof, "close inside the header"},
      {{0, 0, 0, 11, 4}, Error::UnexpectedEof, "header announcing 10 bytes, none sent"},
      {{0, 0, 0, 11, 4, 'a', 'b'}, Error::UnexpectedEof, "close inside the payload"},
      {{0, 0, 0, 0, 4}, Error::InvalidFrameLength, "L = 0"},
      {{0, 0x40, 0, 1, 4}, Error::InvalidFrameLength, "L = 0x400001"},
  };
  for (const auto& c : cases) {
    SocketPair s;
    ASSERT_TRUE(writeAll(s.a.get(), std::string_view(reinterpret_cast<const char*>(c.sent.data()), c.sent.size())));
    s.a.reset();
    auto frame = readFrame(s.b.get());
    ASSERT_FALSE(frame) << c.what;
    EXPECT_EQ(frame.error(), c.expected) << c.what;
  }
}

TEST(FrameIoTest, LargestFrameIsReadAndTooLargeIsNotWritten) {
  SocketPair s;
  Bytes largest(kMaxFrameLength - 1, 0xAB);
  // A 4 MiB frame may not fit in the socket buffer, so the write runs on another thread while this
  // one reads.
  std::thread writer([&] { EXPECT_TRUE(writeFrame(s.a.get(), FrameType::Output, largest)); });
  auto frame = readFrame(s.b.get());
  writer.join();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->payload.size(), largest.size());

  Bytes tooLarge(kMaxFrameLength, 0);
  // A payload of kMaxFrameLength bytes would need L = kMaxFrameLength + 1.
  EXPECT_EQ(writeFrame(s.a.get(), FrameType::Output, tooLarge).error(), Error::FrameTooLarge);
  s.a.reset();
  auto after = readFrame(s.b.get());
  ASSERT_TRUE(after);
  // The clean close that follows shows the rejected frame put no bytes on the socket.
  EXPECT_FALSE(after->has_value()) << "nothing may have been written";
}

TEST(FrameIoTest, WriteToClosedPeerIsBrokenPipe) {
  SocketPair s;
  // With the peer closed, the send gets EPIPE without a signal, and writeErrorFromErrno names it
  // BrokenPipe.
  s.b.reset();
  EXPECT_EQ(writeFrame(s.a.get(), FrameType::Ping).error(), Error::BrokenPipe);
}

TEST(FrameIoTest, ConnectErrors) {
  testing::TempDir tmp;
  EXPECT_EQ(connectSocketPath(tmp.file("none.sock")).error(), Error::FileNotFound);

  std::string path = tmp.file("dead.sock");
  {
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_EQ(connectSocketPath(path).error(), Error::ConnectionRefused);
  // A slash plus 107 characters is 108 bytes, which leaves no room in sun_path for the terminator.
  EXPECT_EQ(connectSocketPath("/" + std::string(107, 'x')).error(), Error::PathTooLong);
  EXPECT_EQ(connectSession("not-an-id").error(), Error::InvalidSessionId);
}

}  // namespace
}  // namespace orvex::zuza
