/*
 * Reads the build queue's key=value files and checks the values taken from them. readKeyValueFile
 * opens a name inside a directory descriptor without following a final link and without blocking,
 * checks that the descriptor is a regular file within the size bound, and reads at most one byte
 * past that bound. It then requires UTF-8 and hands the text to parseKeyValues. The path overload
 * only splits the path and calls the descriptor form. The integer readers share parseSigned, which
 * turns an optional sign and digits into a magnitude; signedInRange then fits that magnitude to a
 * target type.
 */
#include "plugins/buildslots/key_value_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/posix/unique_fd.h"
#include "common/text_checks.h"
#include "common/utf8.h"

namespace orvex::slotkeeper {

// Both enumerators have a case; the final return only covers a value cast in from outside them.
std::string_view description(SlotkeeperError error) {
  switch (error) {
    case SlotkeeperError::invalidQueueRoot:
      return "The shared local build queue is unavailable.";
    case SlotkeeperError::malformedRequest:
      return "A build request record was malformed.";
  }
  return {};
}

plugins::PluginFailure storeFailure(const StoreError& error) {
  if (const auto* own = std::get_if<SlotkeeperError>(&error)) {
    return plugins::PluginFailure::withMessage(std::string(description(*own)));
  }
  return plugins::PluginFailure::fromErrno(std::get<FileError>(error).error);
}

namespace {

std::expected<KeyValues, StoreError> parseKeyValues(std::string_view text) {
  KeyValues values;
  std::size_t at = 0;
  // Lines are split on '\n' alone, so a '\r' stays in the value. `<=` lets a last line without a
  // newline be read. For "a=1\n", at moves 0 → 4 → 5, and the empty tail line is skipped. Empty
  // text yields an empty map.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // The first '=' splits, so "b=x=y" gives key b and value "x=y"; spaces on either side are
    // kept.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformedRequest();
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key.empty() || key.size() > kKeyMaximumBytes || value.size() > kValueMaximumBytes) {
      return malformedRequest();
    }
    // emplace fails on a repeated key, and a repeated key makes the whole file malformed rather
    // than letting the first or last value win.
    if (!values.emplace(std::string(key), std::string(value)).second) return malformedRequest();
  }
  return values;
}

}  // namespace

std::expected<KeyValues, StoreError> readKeyValueFile(int directoryFd, const std::string& name) {
  // O_NONBLOCK: a FIFO planted here opens at once and is refused below
  // instead of blocking the request thread.
  UniqueFd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP; every other open failure keeps its
  // errno.
  if (!fd.valid()) {
    if (errno == ELOOP) return malformedRequest();  // a symbolic link
    return std::unexpected(StoreError(FileError{errno}));
  }
  struct stat status {};
  // The check runs on the opened descriptor, so it judges the file actually read, even if the name
  // was replaced after the open.
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(StoreError(FileError{errno}));
  // S_ISREG refuses FIFOs, directories and devices, each of which the non-blocking open lets
  // through.
  if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > kKeyValueFileMaximumBytes) {
    return malformedRequest();
  }
  // One byte more than the bound tells a file that grew since fstat.
  std::string content(kKeyValueFileMaximumBytes + 1, '\0');
  std::size_t filled = 0;
  // The loop reads until the buffer is full or read returns 0 for end of file; a negative return
  // ends the read with its errno.
  while (filled < content.size()) {
    const ssize_t got = readRetry(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) return std::unexpected(StoreError(FileError{errno}));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // For example, 32,768 bytes fill 32,768 and are accepted, while a file that grew to 32,769 fills
  // the extra byte and is refused.
  if (filled > kKeyValueFileMaximumBytes) return malformedRequest();
  content.resize(filled);
  // Invalid UTF-8 such as a lone 0xff byte makes the file malformed before any line is split.
  if (!isValidUtf8(content)) return malformedRequest();
  return parseKeyValues(content);
}

std::expected<KeyValues, StoreError> readKeyValueFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "f" reads from "." with name "f", "/f" reads from "/" with name "f", and "/a/b" reads from
  // "/a" with name "b".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(StoreError(FileError{errno}));
  return readKeyValueFile(dir.get(), name);
}

std::optional<std::string> valueOf(const KeyValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> boundedText(const std::optional<std::string>& text,
                                       std::size_t maximumBytes) {
  // An empty string passes; a string longer than the bound, or one holding a NUL, fails.
  if (!text || text->size() > maximumBytes || hasNul(*text)) return std::nullopt;
  return text;
}

std::optional<double> parseTimestamp(const std::optional<std::string>& text, double now) {
  if (!text || text->empty()) return std::nullopt;
  // strtod would skip leading white space by itself, so it is refused here to keep the number
  // whole.
  const char first = (*text)[0];
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' ||
      first == '\r' || first == '\0') {
    return std::nullopt;
  }
  // strtod follows LC_NUMERIC; the plug-ins never change it from "C".
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // strtod stops at an inner NUL, so end falls short of the full size and the text is refused.
  if (end != text->c_str() + text->size()) return std::nullopt;  // also an inner NUL
  // "inf" and "nan" parse but are not finite. With now at 1000, the largest accepted value is
  // 87,400.
  if (!std::isfinite(value) || value < 0 || value > now + kFutureToleranceSeconds) {
    return std::nullopt;
  }
  return value;
}

namespace {

struct SignedMagnitude {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<SignedMagnitude> parseSigned(std::string_view text) {
  SignedMagnitude out;
  // A sign is taken only as the first character; a lone "+" or "-" leaves nothing and fails.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // magnitude * 10 + digit stays within the limit exactly when magnitude ≤ (max − digit) / 10.
    // At magnitude 1844674407370955161, digit 5 passes and gives the maximum, while digit 6 fails.
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out.magnitude = out.magnitude * 10 + digit;
  }
  return out;
}

// Fits a parsed magnitude to Int: up to max without a sign, up to max + 1 with a minus.
template <typename Int>
std::optional<Int> signedInRange(std::string_view text) {
  auto parsed = parseSigned(text);
  if (!parsed) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  if (!parsed->negative) {
    if (parsed->magnitude > max) return std::nullopt;
    return static_cast<Int>(parsed->magnitude);
  }
  if (parsed->magnitude > max + 1) return std::nullopt;
  // For int32, "-2147483648" has magnitude 2147483648, which Int cannot hold, so the minimum is
  // returned directly instead of negating it.
  if (parsed->magnitude == max + 1) return std::numeric_limits<Int>::min();
  // Any magnitude reaching this line is at most max, so casting and then negating stays in range,
  // and "-0" gives 0.
  return static_cast<Int>(-static_cast<Int>(parsed->magnitude));
}

}  // namespace

std::optional<std::uint64_t> parseTicket(std::string_view text) {
  auto parsed = parseSigned(text);
  // A minus sign is accepted only on zero, so "-0" gives 0 and "-1" is refused.
  if (!parsed || (parsed->negative && parsed->magnitude != 0)) return std::nullopt;
  return parsed->magnitude;
}

std::optional<std::int32_t> parseInt32(std::string_view text) { return signedInRange<std::int32_t>(text); }
std::optional<std::int64_t> parseInt64(std::string_view text) { return signedInRange<std::int64_t>(text); }

}  // namespace orvex::slotkeeper
