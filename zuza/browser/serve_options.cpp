/*
 * Turns the words after "serve" into ServeOptions in a single left-to-right pass that returns the
 * first error it meets. Options that take a value consume the following word. The directory is the
 * one word that does not begin with "--", and it must appear exactly once.
 */
#include "zuza/browser/serve_options.h"

#include "zuza/core/decimal.h"

namespace orvex::zuza::browser {
namespace {

// An unsigned option value: optional "+", digits with "_" between them.
Result<std::uint64_t> unsignedValue(const std::string& text, std::uint64_t max) {
  // A leading '-' is refused here, so "-1" becomes InvalidOptionValue and is never read as a
  // number.
  if (text.empty() || text.front() == '-') return fail(Error::InvalidOptionValue);
  auto value = parseUnsignedDecimal(text, max);
  if (!value) return fail(Error::InvalidOptionValue);
  return *value;
}

}  // namespace

Result<ServeOptions> parseServeOptions(std::span<const std::string> args) {
  if (args.empty()) return fail(Error::MissingDirectory);
  ServeOptions options;
  bool haveDirectory = false;
  bool havePort = false;
  bool haveIdle = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--browser") {
      if (options.browser) return fail(Error::DuplicateOption);
      options.browser = true;
    } else if (arg == "--browse-mode") {
      if (options.browseMode) return fail(Error::DuplicateOption);
      options.browseMode = true;
    } else if (arg == "--port") {
      if (havePort) return fail(Error::DuplicateOption);
      // Checked before ++i, so a trailing "--port" reports MissingOptionValue instead of reading
      // past the end.
      if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
      auto value = unsignedValue(args[++i], kMaxPort);
      if (!value) return fail(value.error());
      // The narrowing cast is exact because the parser capped the value at kMaxPort.
      options.port = static_cast<std::uint16_t>(*value);
      havePort = true;
    } else if (arg == "--idle-timeout") {
      if (haveIdle) return fail(Error::DuplicateOption);
      if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
      auto value = unsignedValue(args[++i], kMaxIdleTimeoutSeconds);
      // Zero is refused because in ServeOptions 0 means no timeout; the cap of 4294967295 fits
      // uint32 exactly.
      if (!value || *value == 0) return fail(Error::InvalidOptionValue);
      options.idleTimeoutSeconds = static_cast<std::uint32_t>(*value);
      haveIdle = true;
    } else if (arg == "--dir") {
      if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
      // No duplicate check: "--dir" may repeat, and its value is skipped unread.
      ++i;
    } else if (arg.starts_with("--")) {
      return fail(Error::UnknownOption);
    } else {
      if (haveDirectory) return fail(Error::DuplicateOption);
      // The duplicate check comes first, so a second word is DuplicateOption even when it is
      // empty.
      if (arg.empty()) return fail(Error::InvalidDirectory);
      options.directory = arg;
      haveDirectory = true;
    }
  }
  if (!haveDirectory) return fail(Error::MissingDirectory);
  return options;
}

}  // namespace orvex::zuza::browser
