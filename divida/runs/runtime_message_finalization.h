// What a run's move to succeeded also does to its runtime messages: the
// choice the caller of a run transition makes, apart from the message table
// that carries it out, so the transition can name it without the table.
//
// Plain data; the texts are borrowed for the call.
#pragma once

#include <string_view>
#include <variant>

namespace orvex::divida {

// Nothing beyond the run and its task.
struct NoRuntimeMessageFinalization {};
// The run's runtime session goes from running to idle and the run's latest
// agent message in it becomes final.
struct LatestAgentMessageFinalization {
  std::string_view runtimeSessionId;
};
// `text` is recorded as a new, already final message of the run in the
// runtime session; its message id is the run's id.
struct TerminalResponseFinalization {
  std::string_view runtimeSessionId;
  std::string_view text;
};
using RuntimeMessageFinalization =
    std::variant<NoRuntimeMessageFinalization, LatestAgentMessageFinalization, TerminalResponseFinalization>;

}  // namespace orvex::divida
