/*
 * Runs the client end of a session attachment: after the handshake and raw mode, one poll loop
 * over terminal input, the session socket and a signal self-pipe sends keystrokes as Input frames,
 * cuts Output frames from a receive buffer onto the terminal, and sends Resize frames after
 * SIGWINCH. Handlers only put a byte in the pipe, so stops and resizes are handled inside the loop
 * and inside terminal writes. A replay framer decides marker text around replayed output, and a
 * broken connection is replaced through the handshake callback with growing back-off up to the
 * attempt limit.
 */
#include "zuza/client/attach_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "zuza/client/replay_framer.h"
#include "zuza/core/decimal.h"
#include "zuza/core/dispatch.h"
#include "zuza/core/frame.h"
#include "zuza/core/log.h"

namespace orvex::zuza {
namespace {

// The signal pipe's write end, for the handlers; -1 while no attachment runs.
std::atomic<int> gSignalPipeWrite{-1};

// Only a one-byte write and an errno restore happen here, so the interrupted code sees its own
// errno; the pipe is non-blocking, so the write cannot stall the handler.
void onTermSignal(int) {
  const int saved = errno;
  const int fd = gSignalPipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 'T';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Same as the stop handler but with 'W', which the loop turns into a Resize frame.
void onWinchSignal(int) {
  const int saved = errno;
  const int fd = gSignalPipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 'W';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void installHandler(int sig, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART a blocking call interrupted by the signal resumes instead of failing with
  // EINTR, so waits that must end on a signal also poll the pipe.
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);  // a failure leaves the signal unhandled
}

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes read from the signal pipe in one go.
constexpr std::size_t kSignalReadBytes = 16;

// What a drained signal pipe held.
struct SignalBytes {
  bool terminate = false;
  bool resize = false;
};

// One read of at most 16 bytes; bytes beyond that stay in the pipe and keep it readable for the
// next poll. An empty non-blocking pipe reads -1 and nothing is reported.
SignalBytes drainSignalPipe(int fd) {
  SignalBytes seen;
  char bytes[kSignalReadBytes];
  const ssize_t n = readRetry(fd, bytes, sizeof bytes);
  for (ssize_t i = 0; i < n; ++i) {
    if (bytes[i] == 'T') seen.terminate = true;
    if (bytes[i] == 'W') seen.resize = true;
  }
  return seen;
}

// Only ENOMEM gets its own error; any other poll failure is Unexpected.
Error pollError(int err) { return err == ENOMEM ? Error::SystemResources : Error::Unexpected; }

// Writes everything to the terminal. Before each write it waits until the
// terminal takes output or the signal pipe has bytes, so a stop signal ends
// the attachment even while nobody reads the terminal (a blocked write would
// otherwise just restart after the handler). Bytes drained from the pipe are
// added to `seen`. Returns false when a stop signal came first. A write of 0
// bytes, or an error or hang-up report, is BrokenPipe.
Result<bool> writeTerminal(int fd, int signalFd, SignalBytes& seen, const iovec* parts, int count) {
  // A copy, because the entries are advanced in place after partial writes.
  std::vector<iovec> rest(parts, parts + count);
  std::size_t first = 0;
  while (first < rest.size()) {
    // Empty parts are skipped so the loop never polls for a write it does not need.
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {signalFd, POLLIN, 0}};
    const int ready = pollRetry(p, signalFd >= 0 ? 2 : 1, -1);
    if (ready < 0) return fail(pollError(errno));
    if (p[1].revents & POLLIN) {
      const SignalBytes now = drainSignalPipe(signalFd);
      seen.resize = seen.resize || now.resize;
      if (now.terminate) {
        seen.terminate = true;
        return false;
      }
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::BrokenPipe);
    if (!(p[0].revents & POLLOUT)) continue;
    // writev takes at most IOV_MAX entries per call; the rest go out in later rounds.
    const int n_parts = static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX));
    const ssize_t n = retryInterrupted([&] { return ::writev(fd, rest.data() + first, n_parts); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return fail(writeErrorFromErrno(errno));
    }
    if (n == 0) return fail(Error::BrokenPipe);
    std::size_t left = static_cast<std::size_t>(n);
    // Spreads the written count across entries: parts of 3 and 5 bytes with 4 written finish the
    // first and leave 4 bytes of the second.
    while (left > 0 && first < rest.size()) {
      iovec& v = rest[first];
      const std::size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++first;
    }
  }
  return true;
}

Result<void> sendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One whole frame in a single write, so the keeper never waits for the
// rest of a keystroke's frame.
Result<void> sendFrame(int fd, FrameType type, std::span<const uint8_t> payload) {
  return sendBytes(fd, encodeFrame(typeByte(type), payload));
}

// State shared by the loop, frame handling and reconnection: the current socket, the receive
// buffer with its valid prefix, the implicit-replay deadline and the reconnect counters.
class Attachment {
 public:
  Attachment(AttachSetup setup, ReplayMarkers markers)
      : setup_(std::move(setup)), framer_(std::move(markers)) {}

  Result<int> run(UniqueFd socket, RawMode raw, UniqueFd pipeRead, UniqueFd pipeWrite);

 private:
  // Sends `frame` on the current socket, reconnecting until a send works.
  // nullopt when sent; otherwise how the attachment ends.
  std::optional<Result<int>> sendWithRepair(FrameType type, std::span<const uint8_t> payload);
  // Replaces the connection; false when the repair failed (exit 130).
  Result<void> reconnect();
  // Handles the complete frames in the receive buffer; an ending when one
  // of them ends the attachment.
  std::optional<Result<int>> processFrames();
  std::optional<Result<int>> writeMarker(std::string_view marker);
  // Writes to the terminal; an ending when the write failed or a stop
  // signal came.
  std::optional<Result<int>> writeOut(const iovec* parts, int count);
  // Grows the receive buffer when the frame at its front does not fit.
  Result<void> prepareRoom();

  AttachSetup setup_;
  ReplayFramer framer_;
  UniqueFd socket_;
  int pipeRead_ = -1;
  std::vector<uint8_t> buffer_;
  // Count of received bytes at the front of buffer_; the buffer's size is the room reads may fill.
  std::size_t buffered_ = 0;
  // Monotonic time at which an implicit replay counts as quiet; moved forward by each Output
  // frame.
  int64_t quietDeadline_ = 0;
  int attempts_ = 0;
  int64_t lastConnected_ = 0;
  // Signal bytes seen outside the loop's own read of the pipe.
  SignalBytes signals_;
};

std::optional<Result<int>> Attachment::writeOut(const iovec* parts, int count) {
  auto done = writeTerminal(setup_.out, pipeRead_, signals_, parts, count);
  if (!done) return Result<int>(fail(done.error()));
  if (!*done) return Result<int>(kExitInterrupted);
  return std::nullopt;
}

std::optional<Result<int>> Attachment::writeMarker(std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  const iovec v{const_cast<char*>(marker.data()), marker.size()};
  return writeOut(&v, 1);
}

Result<void> Attachment::reconnect() {
  // A connection that lasted at least kReconnectSeriesResetMs starts a fresh series, so earlier
  // failures do not count against it.
  if (monotonicMs() - lastConnected_ >= kReconnectSeriesResetMs) attempts_ = 0;
  // Text the framer owes the terminal goes out before the old socket is dropped.
  const std::string_view owed = framer_.onReconnect();
  if (!owed.empty()) {
    const iovec v{const_cast<char*>(owed.data()), owed.size()};
    auto done = writeTerminal(setup_.out, pipeRead_, signals_, &v, 1);
    if (!done) return fail(done.error());
    // A stop signal: the repair is abandoned (the name is never shown).
    if (!*done) return fail(Error::ReconnectLimitReached);
  }
  // Bytes of a partly received frame belong to the old stream and are dropped with it.
  buffered_ = 0;
  socket_.reset();
  for (;;) {
    if (attempts_ >= setup_.reconnectAttemptLimit) return fail(Error::ReconnectLimitReached);
    const int64_t waitUntil = monotonicMs() + setup_.reconnectDelay(attempts_);
    ++attempts_;
    for (;;) {
      const int64_t left = waitUntil - monotonicMs();
      if (left <= 0) break;
      pollfd p{pipeRead_, POLLIN, 0};
      const int r = pollUntil(&p, 1, waitUntil);
      if (r < 0) return fail(pollError(errno));
      if (r > 0 && drainSignalPipe(pipeRead_).terminate) {
        // A stop signal during the back-off: the repair is abandoned. Every
        // failed repair ends the attachment with 130 and no message, so the
        // name carried here is never shown.
        return fail(Error::ReconnectLimitReached);
      }
    }
    auto next = setup_.handshake();
    if (next) {
      lastConnected_ = monotonicMs();
      socket_ = std::move(*next);
      return {};
    }
    // A takeover refusal ends the repair at once, whatever attempts are left.
    if (isTakeoverRefusal(next.error())) return fail(next.error());
    // After the last attempt the handshake's own error is returned rather than
    // ReconnectLimitReached.
    if (attempts_ >= setup_.reconnectAttemptLimit) return fail(next.error());
  }
}

std::optional<Result<int>> Attachment::sendWithRepair(FrameType type, std::span<const uint8_t> payload) {
  // Each failed send replaces the connection and sends the same frame again on the new socket.
  while (!sendFrame(socket_.get(), type, payload)) {
    if (!reconnect()) return Result<int>(kExitInterrupted);
  }
  return std::nullopt;
}

Result<void> Attachment::prepareRoom() {
  if (buffered_ < 4) return {};
  const std::size_t need = static_cast<std::size_t>(getU32(buffer_.data())) + 4;
  // Grows only when the frame does not fit; a length above kMaxFrameLength is left for
  // processFrames to reject. A length field of 100000 asks for 100004 bytes.
  if (need <= buffer_.size() || need > kMaxFrameLength + 4) return {};
  try {
    buffer_.resize(need);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

std::optional<Result<int>> Attachment::processFrames() {
  std::size_t pos = 0;
  // Consecutive output payloads go to the terminal in one writev, straight
  // from the receive buffer.
  std::vector<iovec> pendingOutput;
  auto flushOutput = [&]() -> std::optional<Result<int>> {
    if (pendingOutput.empty()) return std::nullopt;
    auto ending = writeOut(pendingOutput.data(), static_cast<int>(pendingOutput.size()));
    pendingOutput.clear();
    return ending;
  };
  std::optional<Result<int>> ending;
  // The length counts the type byte and the payload but not its own four bytes, so each frame
  // takes length + 4 bytes of the buffer.
  while (buffered_ - pos >= kFrameHeaderSize) {
    const uint8_t* frame = buffer_.data() + pos;
    const uint32_t length = getU32(frame);
    // Zero would leave no type byte; output gathered so far is still written before the error.
    if (length == 0 || length > kMaxFrameLength) {
      if (auto e = flushOutput()) return e;
      return Result<int>(fail(Error::InvalidFrame));
    }
    // An incomplete frame waits for more bytes; prepareRoom makes room for it.
    if (buffered_ - pos < static_cast<std::size_t>(length) + 4) break;
    const uint8_t type = frame[4];
    const uint8_t* payload = frame + kFrameHeaderSize;
    const std::size_t payloadSize = length - 1;
    switch (static_cast<FrameType>(type)) {
      case FrameType::Output: {
        const std::string_view marker = framer_.onOutput();
        if (!marker.empty()) pendingOutput.push_back({const_cast<char*>(marker.data()), marker.size()});
        pendingOutput.push_back({const_cast<uint8_t*>(payload), payloadSize});
        // During an implicit replay each output pushes the quiet deadline forward, so the replay
        // counts as over only after kImplicitReplayQuietMs without output.
        if (framer_.state() == ReplayState::Implicit) quietDeadline_ = monotonicMs() + kImplicitReplayQuietMs;
        break;
      }
      case FrameType::Exit: {
        // A missing code reads as 1, and codes beyond the 0 to 255 range of an exit status also
        // become 1: 300 gives 1.
        uint32_t code = 1;
        if (payloadSize >= 4) code = getU32(payload);
        ending = Result<int>(code <= 255 ? static_cast<int>(code) : 1);
        break;
      }
      case FrameType::VersionMismatch: {
        if (auto e = flushOutput()) return e;
        const unsigned version = payloadSize > 0 ? payload[0] : 0;
        writeAllToFd(setup_.err, "orvex-zuza: protocol mismatch (keeper v" + std::to_string(version) +
                                     ", client v1); the daemon is a different build. Restart it (kill the "
                                     "session) to pick up the new binary.\n");
        ending = Result<int>(kExitVersionMismatch);
        break;
      }
      case FrameType::ReplayStart:
        framer_.onReplayStart();
        break;
      case FrameType::ReplayEnd: {
        const std::string_view marker = framer_.onReplayEnd();
        if (!marker.empty()) pendingOutput.push_back({const_cast<char*>(marker.data()), marker.size()});
        break;
      }
      default:
        break;
    }
    pos += static_cast<std::size_t>(length) + 4;
    // Frames after an ending frame are not handled.
    if (ending) break;
  }
  // pendingOutput points into buffer_, so it is written before the buffer is moved or resized
  // below.
  if (auto e = flushOutput()) return e;
  if (ending) return ending;
  if (pos > 0) {
    // The unfinished frame, if any, moves to the front so the next read appends to it.
    std::memmove(buffer_.data(), buffer_.data() + pos, buffered_ - pos);
    buffered_ -= pos;
  }
  // Once a grown buffer holds no more than the usual size, its extra memory is given back.
  if (buffer_.size() > kReceiveBufferSize && buffered_ <= kReceiveBufferSize) {
    buffer_.resize(kReceiveBufferSize);
    buffer_.shrink_to_fit();
  }
  return std::nullopt;
}

Result<int> Attachment::run(UniqueFd socket, RawMode raw, UniqueFd pipeRead, UniqueFd pipeWrite) {
  socket_ = std::move(socket);
  pipeRead_ = pipeRead.get();
  // The pipe's write end is published before the handlers are installed, so a signal arriving
  // right after installation finds it.
  gSignalPipeWrite.store(pipeWrite.get());
  installHandler(SIGTERM, onTermSignal);
  installHandler(SIGINT, onTermSignal);
  installHandler(SIGHUP, onTermSignal);
  installHandler(SIGWINCH, onWinchSignal);
  buffer_.resize(kReceiveBufferSize);
  lastConnected_ = monotonicMs();

  auto loop = [&]() -> Result<int> {
    for (;;) {
      int timeout = -1;
      if (framer_.state() == ReplayState::Implicit) {
        const int64_t left = quietDeadline_ - monotonicMs();
        if (left <= 0) {
          // The deadline has already passed, so the framer hears of the quiet before polling.
          if (auto e = writeMarker(framer_.onQuietTimeout())) return *e;
        } else {
          timeout = static_cast<int>(left);
        }
      }
      pollfd fds[3] = {{setup_.in, POLLIN, 0}, {socket_.get(), POLLIN, 0}, {pipeRead_, POLLIN, 0}};
      const int ready = timeout < 0 ? pollRetry(fds, 3, -1) : pollUntil(fds, 3, quietDeadline_);
      if (ready < 0) return fail(pollError(errno));
      if (ready == 0) {
        if (auto e = writeMarker(framer_.onQuietTimeout())) return *e;
        continue;
      }
      // The signal pipe is checked first, so a stop signal wins over input and output that arrived
      // in the same wake-up.
      if (fds[2].revents & POLLIN) {
        const SignalBytes seen = drainSignalPipe(pipeRead_);
        if (seen.terminate) return kExitInterrupted;
        signals_.resize = signals_.resize || seen.resize;
      }
      if (fds[0].revents & POLLIN) {
        // The framer may owe a marker when the user types; it reaches the terminal before the
        // keystrokes are sent.
        if (auto e = writeMarker(framer_.onUserInput())) return *e;
        uint8_t input[kInputChunk];
        const ssize_t n = readRetry(setup_.in, input, sizeof input);
        // End of input, or a non-blocking input with nothing to give, ends the attachment with 0.
        if (n == 0 || (n < 0 && errno == EAGAIN)) return 0;
        if (n < 0) return fail(readErrorFromErrno(errno));
        const std::span<const uint8_t> bytes(input, static_cast<std::size_t>(n));
        if (!sendFrame(socket_.get(), FrameType::Input, bytes)) {
          do {
            if (!reconnect()) return kExitInterrupted;
          } while (!sendFrame(socket_.get(), FrameType::Input, bytes));
          // After a reconnection this round's socket events belong to the old socket, so the loop
          // polls again.
          continue;
        }
      }
      // A hang-up on the input is checked after its read, so its last bytes are still sent.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
        // Room is made before reading, so the bytes of a frame larger than the buffer can arrive.
        if (auto ok = prepareRoom(); !ok) return fail(ok.error());
        const ssize_t n = readRetry(socket_.get(), buffer_.data() + buffered_, buffer_.size() - buffered_);
        if (n < 0 && errno == EAGAIN) {
          // nothing to read after all
        } else if (n == 0 || (n < 0 && errno == ECONNRESET)) {
          if (!reconnect()) return kExitInterrupted;
        } else if (n < 0) {
          return fail(readErrorFromErrno(errno));
        } else {
          buffered_ += static_cast<std::size_t>(n);
          if (auto e = processFrames()) return *e;
          if (auto ok = prepareRoom(); !ok) return fail(ok.error());
        }
      }
      if (signals_.terminate) return kExitInterrupted;
      if (signals_.resize) {
        signals_.resize = false;
        // The size is read now, so several SIGWINCH signals since the last round give one Resize
        // frame with the latest size.
        const WindowSize size = currentWindowSize(setup_.in, setup_.out);
        const std::vector<uint8_t> payload = encodeWinsize(size.cols, size.rows);
        if (auto e = sendWithRepair(FrameType::Resize, payload)) return *e;
      }
    }
  };
  Result<int> result = loop();

  // Leaving: the owed end marker first, then the terminal and descriptors.
  if (framer_.endMarkerOwed()) writeAllToFd(setup_.out, framer_.markers().end);
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Cleared before the pipe closes, so a late signal does not write into a closed or reused
  // descriptor; the handlers stay installed.
  gSignalPipeWrite.store(-1);
  pipeWrite.reset();
  pipeRead.reset();
  // The terminal leaves raw mode only after the end marker has been written.
  raw.restore();
  socket_.reset();
  return result;
}

}  // namespace

int reconnectDelayMs(int attempts) {
  // The shift stops at 5: attempts 0, 1 and 3 wait 1, 2 and 8 times the base delay, and any count
  // from 5 on waits 32 times, each capped at kReconnectMaxDelayMs.
  const int shift = std::min(attempts, 5);
  return std::min(kReconnectBaseDelayMs << shift, kReconnectMaxDelayMs);
}

Result<int> reconnectAttemptLimitOf(const EnvLookup& env) {
  const std::optional<std::string> text = env(kReconnectAttemptsVariable);
  // Unset means the default limit; a set value must be a whole number from 1 to
  // kMaxReconnectAttemptLimit.
  if (!text) return kReconnectAttemptLimit;
  auto value = parseSignedDecimal(*text, 1, kMaxReconnectAttemptLimit);
  if (!value) return fail(Error::InvalidOptionValue);
  return static_cast<int>(*value);
}

std::optional<int> reconnectAttemptLimitOrReport(std::string_view subcommand) {
  auto limit = reconnectAttemptLimitOf(processEnvironment());
  if (limit) return *limit;
  writeStderr(std::string(subcommand) + ": " + std::string(kReconnectAttemptsVariable) +
              " must be a whole number from 1 to " + std::to_string(kMaxReconnectAttemptLimit) + "\n");
  return std::nullopt;
}

void ignoreSigpipe() {
  struct sigaction action{};
  // Ignored, a write to a closed socket or terminal fails with EPIPE instead of ending the
  // process.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void writeAllToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A terminal that takes nothing for this long is given up on: leaving
    // must not hang on a stopped terminal.
    pollfd p{fd, POLLOUT, 0};
    const int r = pollRetry(&p, 1, kLeavingWriteLimitMs);
    // A timeout, poll error or error report gives up silently, dropping the rest of the bytes.
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    const ssize_t n = writeRetry(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    return;
  }
}

Result<UniqueFd> clientHandshake(std::string_view sessionId, const PortableMetadata& metadata, int termIn,
                                 int termOut) {
  auto socket = connectSession(sessionId);
  if (!socket) return fail(socket.error());
  const uint8_t version = kProtocolVersion;
  std::vector<uint8_t> bytes = encodeFrame(typeByte(FrameType::Hello), std::span<const uint8_t>(&version, 1));
  // With takeover metadata, hello goes alone and the takeover exchange runs before Attach is sent.
  if (!metadata.empty()) {
    if (auto ok = sendBytes(socket->get(), bytes); !ok) return fail(ok.error());
    if (auto ok = clientTakeoverExchange(*socket, metadata); !ok) return fail(ok.error());
    bytes.clear();
  }
  // Without a takeover exchange, hello and attach leave in one write, so the
  // keeper handles both in one wake-up.
  const WindowSize size = currentWindowSize(termIn, termOut);
  const std::vector<uint8_t> attach = encodeFrame(typeByte(FrameType::Attach), encodeWinsize(size.cols, size.rows));
  bytes.insert(bytes.end(), attach.begin(), attach.end());
  if (auto ok = sendBytes(socket->get(), bytes); !ok) return fail(ok.error());
  return std::move(*socket);
}

Result<int> runAttachment(AttachSetup setup) {
  if (!setup.reconnectDelay) setup.reconnectDelay = reconnectDelayMs;
  // The first connection is made before raw mode, so a failed connect leaves the terminal as it
  // was.
  auto socket = setup.handshake();
  if (!socket) return fail(socket.error());

  auto raw = RawMode::enter(setup.in);
  if (!raw) return fail(raw.error());

  int fds[2];
  // Non-blocking, so a handler's write never waits and draining an empty pipe returns at once.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    if (err == EMFILE) return fail(Error::ProcessFdQuotaExceeded);
    if (err == ENFILE) return fail(Error::SystemFdQuotaExceeded);
    return fail(Error::Unexpected);
  }
  UniqueFd pipeRead(fds[0]);
  UniqueFd pipeWrite(fds[1]);

  ReplayMarkers markers;
  if (setup.markers) {
    // Markers given in the setup are used as they are; otherwise fresh ones are drawn.
    markers = *setup.markers;
  } else {
    auto drawn = drawReplayMarkers();
    if (!drawn) return fail(drawn.error());
    markers = std::move(*drawn);
  }
  Attachment attachment(std::move(setup), std::move(markers));
  return attachment.run(std::move(*socket), std::move(*raw), std::move(pipeRead), std::move(pipeWrite));
}

Result<int> cmdAttach(std::string_view sessionId, const PortableMetadata& metadata, int reconnectAttemptLimit) {
  ignoreSigpipe();
  AttachSetup setup;
  const std::string id(sessionId);
  // The lambda keeps its own copies of the id and metadata and is called for the first connection
  // and for every reconnection.
  setup.handshake = [id, metadata]() { return clientHandshake(id, metadata); };
  setup.reconnectAttemptLimit = reconnectAttemptLimit;
  return runAttachment(std::move(setup));
}

Result<int> cmdAttachSession(std::string_view sessionId) {
  const auto limit = reconnectAttemptLimitOrReport("attach");
  // A bad attempt-limit variable ends with the usage status before any connection is made.
  if (!limit) return kExitUsage;
  return cmdAttach(sessionId, PortableMetadata{}, *limit);
}

}  // namespace orvex::zuza
