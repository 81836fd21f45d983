// The build queue's key=value file format and the value rules its readers
// share. Queue files belong to outside writers and may be replaced at any
// moment by anything (a link, a FIFO, a growing file): every read opens
// without following a final link and without blocking, checks the opened
// descriptor, and never reads more than the bound. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugins/kit/runtime_error.h"

namespace orvex::slotkeeper {

// Largest queue file read; request and owner files are a few hundred bytes.
inline constexpr std::size_t kKeyValueFileMaximumBytes = 32'768;
inline constexpr std::size_t kKeyMaximumBytes = 80;
inline constexpr std::size_t kValueMaximumBytes = 4'096;
// How far after the store's clock a stamp may lie before it is refused.
inline constexpr double kFutureToleranceSeconds = 86'400.0;

enum class SlotkeeperError { invalidQueueRoot, malformedRequest };
std::string_view description(SlotkeeperError error);

struct FileError {
  int error = 0;  // errno
  bool operator==(const FileError&) const = default;
};
using StoreError = std::variant<SlotkeeperError, FileError>;
// Our own errors carry their text for the user; file errors do not.
plugins::PluginFailure storeFailure(const StoreError& error);
// A request or slot file that does not read as one.
inline std::unexpected<StoreError> malformedRequest() {
  return std::unexpected(StoreError(SlotkeeperError::malformedRequest));
}

using KeyValues = std::map<std::string, std::string, std::less<>>;

// Reads `name` inside the open directory `directoryFd`.
std::expected<KeyValues, StoreError> readKeyValueFile(int directoryFd, const std::string& name);
std::expected<KeyValues, StoreError> readKeyValueFile(const std::string& path);

// The value when present, at most `maximumBytes` long and free of NUL.
std::optional<std::string> boundedText(const std::optional<std::string>& text,
                                       std::size_t maximumBytes);

// A whole strtod number (C locale), finite, at least 0, not after now + one day.
std::optional<double> parseTimestamp(const std::optional<std::string>& text, double now);

// Integer texts: an optional sign, then ASCII digits only.
std::optional<std::uint64_t> parseTicket(std::string_view text);  // "-" only for zero
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<std::int64_t> parseInt64(std::string_view text);

std::optional<std::string> valueOf(const KeyValues& values, std::string_view key);

}  // namespace orvex::slotkeeper
