/*
 * Exercises both byte queues against a non-blocking Unix socket pair whose kernel buffer holds far
 * less than the megabytes queued, so flushes and writes come back partial and must resume. The
 * tests check the growth rule's numbers, the exact wire bytes of queued frames, the 8 MiB and 1
 * MiB bounds down to the last byte, the compaction and release of large buffers, and the error
 * from a closed peer.
 */
#include "zuza/keeper/byte_queue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zuza/core/fd.h"
#include "zuza/core/frame.h"

namespace orvex::zuza {
namespace {

using Bytes = std::vector<uint8_t>;

// The ends are set only when socketpair succeeds.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

// Reads until the non-blocking end reports EAGAIN or end of file, and returns how many bytes it
// took.
size_t drain(int fd) {
  size_t total = 0;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

TEST(GrowthTest, Rule) {
  EXPECT_EQ(grownCapacity(0), 128u);
  EXPECT_EQ(grownCapacity(100), 278u);
  EXPECT_EQ(grownCapacity(SIZE_MAX), SIZE_MAX);
  // Here needed exceeds SIZE_MAX minus its half, so the rule saturates rather than wrapping.
  EXPECT_EQ(grownCapacity(SIZE_MAX - 200), SIZE_MAX);
}

TEST(OutputQueueTest, FramesAreQueuedWhole) {
  OutputQueue q;
  ASSERT_TRUE(q.appendFrame(typeByte(FrameType::Pong)));
  ASSERT_TRUE(q.appendFrame(typeByte(FrameType::Output), Bytes{'h', 'i'}));
  // A frame header is 5 bytes: 5 for the empty Pong, plus 5 + 2 for the payload "hi".
  EXPECT_EQ(q.unsent(), 5u + 7u);
  Pair p;
  auto flushed = q.flush(p.a.get());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(*flushed);
  uint8_t buffer[32];
  ASSERT_EQ(::read(p.b.get(), buffer, sizeof buffer), 12);
  // Each frame is a 4-byte length counting the type byte and the payload (1, then 3), followed by
  // the type byte and the payload.
  EXPECT_EQ(Bytes(buffer, buffer + 12), (Bytes{0, 0, 0, 1, 7, 0, 0, 0, 3, 4, 'h', 'i'}));
}

TEST(OutputQueueTest, BoundOfEightMebibytesUnsent) {
  OutputQueue q;
  Bytes chunk(kMaxOutputPayload, 'x');
  const size_t frame = kFrameHeaderSize + chunk.size();
  size_t appended = 0;
  while (q.appendFrame(typeByte(FrameType::Output), chunk)) appended += frame;
  // Whole frames fit until the next one would pass the bound, so the total is the largest multiple
  // of a frame size at or under 8 MiB.
  EXPECT_EQ(appended, (kMaxUnsentOutput / frame) * frame);
  EXPECT_EQ(q.appendFrame(typeByte(FrameType::Output), chunk).error(), Error::OutputBackpressure);
  // A smaller frame that still fits is taken.
  size_t room = kMaxUnsentOutput - q.unsent();
  ASSERT_GE(room, kFrameHeaderSize);
  EXPECT_TRUE(q.appendFrame(typeByte(FrameType::Output), Bytes(room - kFrameHeaderSize, 'y')));
  EXPECT_EQ(q.unsent(), kMaxUnsentOutput);
  // With exactly 8 MiB unsent, even a header-only frame is refused.
  EXPECT_EQ(q.appendFrame(typeByte(FrameType::Pong)).error(), Error::OutputBackpressure);
}

TEST(OutputQueueTest, PartialFlushCompactsAndDrainedLargeBufferIsFreed) {
  Pair p;
  OutputQueue q;
  Bytes chunk(kMaxOutputPayload, 'x');
  while (q.unsent() < 4 * 1024 * 1024) ASSERT_TRUE(q.appendFrame(typeByte(FrameType::Output), chunk));
  auto flushed = q.flush(p.a.get());
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(*flushed) << "a socket pair takes far less than 4 MiB at once";
  size_t sent = q.sentOffset();
  ASSERT_GT(sent, 0u);
  // Appending up to the bound moves the unsent bytes to the front first.
  while (q.appendFrame(typeByte(FrameType::Output), chunk)) {
  }
  EXPECT_EQ(q.sentOffset(), 0u);
  EXPECT_GT(q.capacity(), kRetainedQueueCapacity);

  size_t received = 0;
  // Each round empties the receiving end so the next flush can push more; the 10000 rounds bound
  // the loop if progress stalls.
  for (int i = 0; i < 10000 && q.unsent() > 0; ++i) {
    received += drain(p.b.get());
    ASSERT_TRUE(q.flush(p.a.get()));
  }
  EXPECT_EQ(q.unsent(), 0u);
  EXPECT_EQ(q.capacity(), 0u) << "a drained buffer above 2 MiB is released";
}

TEST(OutputQueueTest, ClosedPeerFailsTheFlush) {
  Pair p;
  // Closing the peer before the flush makes the send fail.
  p.b.reset();
  OutputQueue q;
  ASSERT_TRUE(q.appendFrame(typeByte(FrameType::Pong)));
  EXPECT_EQ(q.flush(p.a.get()).error(), Error::BrokenPipe);
}

TEST(PendingInputTest, BoundAndPartialWrites) {
  PendingInput in;
  ASSERT_TRUE(in.append(Bytes(kMaxPendingInput - 1, 'a')));
  EXPECT_TRUE(in.append(Bytes(1, 'b')));
  EXPECT_EQ(in.append(Bytes(1, 'c')).error(), Error::InputBackpressure);

  Pair p;
  ASSERT_TRUE(in.writeTo(p.a.get()));
  // The socket pair takes only part of 1 MiB, so some input is still pending after the first
  // write.
  size_t first = kMaxPendingInput - in.pending();
  EXPECT_GT(first, 0u);
  size_t total = drain(p.b.get());
  while (in.pending() > 0) {
    ASSERT_TRUE(in.writeTo(p.a.get()));
    total += drain(p.b.get());
  }
  total += drain(p.b.get());
  EXPECT_EQ(total, kMaxPendingInput);
  EXPECT_TRUE(in.append(Bytes(kMaxPendingInput, 'd'))) << "written bytes no longer count";
}

}  // namespace
}  // namespace orvex::zuza
