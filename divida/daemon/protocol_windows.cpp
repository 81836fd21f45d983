/*
 * Reads the protocol windows from "NAME=value" environment entries. For each setting, it takes the
 * first entry of that setting's variable, parses it as plain digits, checks the bounds, and stores
 * it through the member pointer; an unset variable keeps the default.
 */
#include "divida/daemon/protocol_windows.h"

#include <charconv>
#include <optional>


namespace orvex::divida {
namespace {

// The value of the first "NAME=value" entry of `name`.
std::optional<std::string_view> lookUp(std::span<const std::string> environment, std::string_view name) {
  for (const std::string& entry : environment) {
    const std::string_view e = entry;
    // The '=' test right after the name stops a longer variable sharing the prefix from matching;
    // an entry equal to the bare name is skipped.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Digits only: no sign, no spaces, nothing after the number.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // Digit strings too large for int64_t make from_chars report out of range, so they are refused
  // rather than wrapped.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<ProtocolWindows, std::string> protocolWindowsFrom(std::span<const std::string> environment) {
  ProtocolWindows windows;
  for (const ProtocolWindowSetting& setting : kProtocolWindowSettings) {
    const auto text = lookUp(environment, setting.variable);
    if (!text) continue;
    const auto value = wholeNumber(*text);
    if (!value || *value < setting.min || *value > setting.max) {
      return std::unexpected(std::string(setting.variable) + " must be a whole number from " +
                             std::to_string(setting.min) + " to " + std::to_string(setting.max));
    }
    windows.*setting.window = *value;
  }
  return windows;
}

}  // namespace orvex::divida
