/*
 * Runs one hook invocation: it answers --version, or else takes an agent name (claude or codex)
 * and an event name, reads standard input within kMaxEventBytes, parses it as a JSON object and
 * passes it to that agent's handler. Empty, oversized or unparsable input is dropped silently, and
 * every accepted run ends with the Codex stop reply.
 */
#include "agent-hook/intake.h"

#include "agent-hook/json_members.h"
#include "common/posix/unique_fd.h"

namespace orvex::hook {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

std::string readAllBounded(int fd, std::size_t keep, bool& overLimit) {
  overLimit = false;
  std::string out;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    const ssize_t n = readRetry(fd, chunk.data(), chunk.size());
    if (n <= 0) break;  // end of input; a read error counts as one
    const auto got = static_cast<std::size_t>(n);
    // Bytes still allowed; the min keeps this at zero once out is full instead of wrapping. With
    // keep 100, out holding 90 and a 64-byte chunk, 10 bytes are kept, overLimit is set, and
    // reading still goes on to end of input.
    const std::size_t room = keep - std::min(keep, out.size());
    out.append(chunk.data(), std::min(room, got));
    if (got > room) overLimit = true;
  }
  return out;
}

void sendCodexStopReply(std::string_view agentName, std::string_view eventName, int outputFd) {
  if (agentName == "codex" && eventName == "stop") (void)writeAllBytes(outputFd, "{}\n");
}

void runHook(const std::vector<std::string>& args, int inputFd, int outputFd, const HookEnvironment& env) {
  if (args.size() == 1 && args[0] == "--version") {
    (void)writeAllBytes(outputFd, std::string(kHookVersion) + "\n");
    return;
  }
  // Any other argument shape returns before input is read, so no Codex reply is written either.
  if (args.size() != 2 || (args[0] != "claude" && args[0] != "codex")) return;
  const std::string& agent = args[0];
  const std::string& eventName = args[1];
  bool overLimit = false;
  const std::string input = readAllBounded(inputFd, kMaxEventBytes, overLimit);
  if (!input.empty() && !overLimit) {
    try {
      if (std::optional<json::Value> event = parseObject(input)) {
        if (agent == "claude") {
          handleClaudeHook(*event, eventName, env);
        } else {
          handleCodexHook(*event, eventName, env);
        }
      }
    } catch (...) {
      // Out of memory inside a handler: the Codex reply still follows.
    }
  }
  sendCodexStopReply(agent, eventName, outputFd);
}

}  // namespace orvex::hook
