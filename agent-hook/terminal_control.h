// Terminal control messages to the host application's terminal: ESC, then
// "]7727;", fields key=value joined by ";", then ESC and "\". The hook uses
// two verbs, "set-tab-status" and "set-tab-summary", to show what the agent
// is doing in its tab. Messages go only to the terminal of the nearest
// ancestor process that has one, and only when the hook runs inside the
// host's terminal; delivery never fails towards the caller.
//
// Every value is screened: control characters (C0, DEL, C1) are dropped and
// "%", ";" and "\" are written as %25, %3B and %5C, so no text can end the
// message early or forge a field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::hook {

// "%" -> "%25", ";" -> "%3B", "\" -> "%5C", in that order.
std::string escapeControlText(std::string_view text);
// The value as it goes on the wire: control characters dropped, escaped.
std::string controlValue(std::string_view text);

// The message bytes for fields already in key=value form.
std::string buildControlMessage(const std::vector<std::string>& fields);

std::vector<std::string> tabStatusFields(std::string_view status, std::string_view activity,
                                         std::string_view sessionId, std::string_view runState,
                                         std::int64_t updatedSeconds);
std::vector<std::string> tabSummaryFields(const std::optional<std::string>& summary, std::string_view sessionId);

// DOZOZAV_SURFACE_ID is present (any value), or TERM_PROGRAM is "dozozav".
bool insideHostTerminal();

void sendTerminalControl(const std::vector<std::string>& fields);
void setTabStatus(std::string_view status, std::string_view activity, std::string_view sessionId,
                  std::string_view runState);
void setTabSummary(const std::optional<std::string>& summary, std::string_view sessionId);

}  // namespace orvex::hook
