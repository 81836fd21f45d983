/*
 * Builds in-band control messages that update the agent's tab in the host terminal, and delivers
 * them. tabStatusFields and tabSummaryFields turn arguments into key=value fields, passing each
 * free-text value through controlValue. buildControlMessage wraps the fields in the start and end
 * framing. sendTerminalControl checks the environment, asks hostTerminalDevice for a device
 * starting from the parent process, and writes the whole message with one writeRetry call. Every
 * failure along that path is silently dropped.
 */
#include "agent-hook/terminal_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "agent-hook/process_table.h"
#include "common/posix/unique_fd.h"

namespace orvex::hook {
namespace {

constexpr std::string_view kMessageStart = "\x1b]7727;";
constexpr std::string_view kMessageEnd = "\x1b\\";
constexpr std::string_view kHostTerminalProgram = "dozozav";

// C0 controls and DEL. The C1 range is handled separately in controlValue because it depends on
// neighbouring bytes.
bool isControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

// One pass over the input, so a '%' produced by an escape is never escaped again. For example
// "%3B" becomes "%253B", not "%25253B".
std::string escapeControlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case ';': out += "%3B"; break;
      case '\\': out += "%5C"; break;
      default: out += c;
    }
  }
  return out;
}

// Filtering runs before escaping, so a stray backslash left by dropping ESC from "ESC \" is then
// written as %5C. In the test, "a\x1b\\b" gives "a%5Cb".
std::string controlValue(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (isControlByte(b)) continue;
    // C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8; a lone byte
    // in that range (no valid UTF-8) would be one to an 8-bit terminal.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    // A byte from 0x80 to 0x9F right after another high byte is taken as a UTF-8 continuation and
    // kept, as with the 0x82 in E2 82 AC. After ASCII, or at the start, it is a lone C1 byte and
    // is dropped.
    if (b >= 0x80 && b <= 0x9F) {
      const bool continuesSequence = i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80;
      if (!continuesSequence) continue;
    }
    kept += text[i];
  }
  return escapeControlText(kept);
}

std::string buildControlMessage(const std::vector<std::string>& fields) {
  std::string out(kMessageStart);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ';';
    out += fields[i];
  }
  out += kMessageEnd;
  return out;
}

// Only text fields go through controlValue; "updated" is digits from to_string and the remaining
// keys are fixed. Field order is part of the wire format the tests pin.
std::vector<std::string> tabStatusFields(std::string_view status, std::string_view activity,
                                         std::string_view sessionId, std::string_view runState,
                                         std::int64_t updatedSeconds) {
  return {
      "action=set-tab-status",
      "status=" + controlValue(status),
      "activity=" + controlValue(activity),
      "updated=" + std::to_string(updatedSeconds),
      "session_id=" + controlValue(sessionId),
      "run_state=" + controlValue(runState),
      "confidence=green",
  };
}

std::vector<std::string> tabSummaryFields(const std::optional<std::string>& summary, std::string_view sessionId) {
  std::vector<std::string> fields{"action=set-tab-summary"};
  // The value field is left out entirely for an absent or empty summary, so the message has just
  // the action and session id.
  if (summary && !summary->empty()) fields.push_back("value=" + controlValue(*summary));
  fields.push_back("session_id=" + controlValue(sessionId));
  return fields;
}

bool insideHostTerminal() {
  if (std::getenv("DOZOZAV_SURFACE_ID") != nullptr) return true;
  const char* program = std::getenv("TERM_PROGRAM");
  // program converts to a string_view, so this compares contents, not pointers.
  return program != nullptr && program == kHostTerminalProgram;
}

void sendTerminalControl(const std::vector<std::string>& fields) {
  if (!insideHostTerminal()) return;
  // The lookup starts at the parent process, since the hook itself may have no controlling
  // terminal.
  const std::optional<std::string> device = hostTerminalDevice(::getppid());
  if (!device) return;
  // O_NOCTTY: the hook must never make the agent's terminal its own.
  UniqueFd fd(::open(device->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return;
  const std::string message = buildControlMessage(fields);
  // The byte count is ignored: a short or failed write is not reported to the caller.
  [[maybe_unused]] const ssize_t written = writeRetry(fd.get(), message.data(), message.size());
}

void setTabStatus(std::string_view status, std::string_view activity, std::string_view sessionId,
                  std::string_view runState) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);  // whole seconds: the fraction is cut off
  // tv_sec is whole seconds since the epoch, the unit the "updated" field carries.
  sendTerminalControl(tabStatusFields(status, activity, sessionId, runState, now.tv_sec));
}

void setTabSummary(const std::optional<std::string>& summary, std::string_view sessionId) {
  sendTerminalControl(tabSummaryFields(summary, sessionId));
}

}  // namespace orvex::hook
