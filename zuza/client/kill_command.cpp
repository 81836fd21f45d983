/*
 * Validates the id and options and checks that the session socket is live. It then connects, sends
 * a hello frame followed by a one-byte shutdown frame, and reads one reply frame within the
 * acknowledgement timeout. Each keeper-side failure is written as one "session <id>: ..." line and
 * exits 1; argument errors exit 2.
 */
#include "zuza/client/kill_command.h"

#include <poll.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "common/posix/retrying_calls.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/command_options.h"
#include "zuza/core/frame.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

// The single payload byte of the Shutdown frame.
constexpr uint8_t kShutdownGraceful = 0;
constexpr uint8_t kShutdownForced = 1;

// Always returns 1, the exit status of every keeper-side failure.
int report(const std::string& id, std::string_view rest) {
  writeStderr("session " + id + std::string(rest));
  return 1;
}

Result<void> sleepBetweenProbes(int ms) {
  if (auto slept = sleepMs(ms); !slept) return fail(errorFromErrno(slept.error()));
  return {};
}

}  // namespace

Result<int> cmdKill(std::span<const std::string> args) {
  ignoreSigpipe();
  if (args.empty()) {
    writeStderr("usage: orvex-zuza kill <id> [--force]\n");
    return 2;
  }
  const std::string& id = args[0];
  if (!isValidSessionId(id)) {
    writeStderr("kill: id must be 32 lowercase-hex chars\n");
    return 2;
  }
  static constexpr std::array<OptionRule, 2> kRules{OptionRule{"--force"}, kDirOption};
  auto options = parseCommandOptions(args.subspan(1), kRules);
  if (!options) {
    printInvalidArguments("kill", options.error());
    return 2;
  }
  const bool force = options->contains("--force");

  // Tested before connecting, so a missing keeper gives "not running" rather than a connect error.
  if (!isSessionSocketLive(id)) {
    printSessionNotRunning(id);
    return 1;
  }
  auto socket = connectSession(id);
  if (!socket) return report(id, ": " + std::string(errorName(socket.error())) + "\n");

  const uint8_t version = kProtocolVersion;
  // The hello goes first, with kProtocolVersion as its payload; a keeper of another version
  // answers VersionMismatch instead of an ack.
  if (auto ok = writeFrame(socket->get(), FrameType::Hello, std::span<const uint8_t>(&version, 1)); !ok) {
    return report(id, ": shutdown hello failed: " + std::string(errorName(ok.error())) + "\n");
  }
  const uint8_t mode = force ? kShutdownForced : kShutdownGraceful;
  if (auto ok = writeFrame(socket->get(), FrameType::Shutdown, std::span<const uint8_t>(&mode, 1)); !ok) {
    return report(id, ": shutdown request failed: " + std::string(errorName(ok.error())) + "\n");
  }

  pollfd p{socket->get(), POLLIN, 0};
  // pollRetry waits up to 1000 ms; on a negative result ENOMEM maps to SystemResources and
  // anything else to Unexpected.
  const int ready = pollRetry(&p, 1, kShutdownAckTimeoutMs);
  if (ready < 0) {
    const Error e = errno == ENOMEM ? Error::SystemResources : Error::Unexpected;
    return report(id, ": shutdown acknowledgement failed: " + std::string(errorName(e)) + "\n");
  }
  if (ready == 0) return report(id, ": keeper does not support socket-controlled shutdown\n");

  auto frame = readFrame(socket->get());
  if (!frame) return report(id, ": invalid shutdown acknowledgement: " + std::string(errorName(frame.error())) + "\n");
  if (!*frame) return report(id, ": keeper closed before shutdown acknowledgement\n");

  switch (static_cast<FrameType>((*frame)->type)) {
    case FrameType::VersionMismatch: {
      // An empty payload reports the keeper as v0.
      const unsigned keeperVersion = (*frame)->payload.empty() ? 0 : (*frame)->payload[0];
      return report(id, ": protocol mismatch (keeper v" + std::to_string(keeperVersion) + ", client v1)\n");
    }
    case FrameType::ShutdownAck:
      break;
    default:
      return report(id, ": unexpected shutdown response\n");
  }
  // A graceful kill ends at the acknowledgement without waiting for the keeper to exit.
  if (!force) return 0;
  // Up to 100 probes 10 ms apart, about a second; the first probe that finds the socket dead
  // returns 0.
  for (int probe = 0; probe < kForcedStopProbes; ++probe) {
    if (auto ok = sleepBetweenProbes(kForcedStopProbeIntervalMs); !ok) return fail(ok.error());
    if (!isSessionSocketLive(id)) return 0;
  }
  return report(id, ": did not stop after forced shutdown\n");
}

}  // namespace orvex::zuza
