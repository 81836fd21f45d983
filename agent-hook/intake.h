// The hook's entry: the command line, the event read from standard input,
// the handler of the named agent, and the Codex stop reply. The hook never
// reports a failure to the agent: its only output is the version or the
// reply, and it always ends with status 0.
#pragma once

#include <string>
#include <vector>

#include "agent-hook/hook_events.h"

namespace orvex::hook {

// Events larger than 2 MiB are read to their end but not parsed.
inline constexpr std::size_t kMaxEventBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kHookVersion = "7";

// Reads `fd` to its end, keeping at most `keep` bytes; sets `overLimit`
// when there were more.
std::string readAllBounded(int fd, std::size_t keep, bool& overLimit);

// The whole run for `args` (the arguments after the program name), with
// standard input and output as given.
void runHook(const std::vector<std::string>& args, int inputFd, int outputFd, const HookEnvironment& env);

// Writes "{}" and a line feed for the Codex "stop" event.
void sendCodexStopReply(std::string_view agentName, std::string_view eventName, int outputFd);

}  // namespace orvex::hook
