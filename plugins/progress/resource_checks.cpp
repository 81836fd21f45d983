/*
 * Implements the path and read checks. lstat decides a path's kind without following a final link,
 * reads go through readBoundedFile with kBoundedTextLimit and must be valid UTF-8, and the session
 * binding read applies both checks before trimming.
 */
#include "plugins/progress/resource_checks.h"

#include <sys/stat.h>

#include "common/posix/bounded_read.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

bool isRealResource(const std::filesystem::path& location, ResourceKind kind) {
  struct stat st{};
  if (::lstat(location.c_str(), &st) != 0) return false;
  // Any other kind, such as a FIFO, a socket or a link, gives false for both kinds.
  return kind == ResourceKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::optional<std::string> readBoundedText(const std::filesystem::path& location) {
  std::optional<std::string> bytes = readBoundedFile(location.string(), kBoundedTextLimit);
  if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> readSessionBinding(const std::filesystem::path& scopeDirectory) {
  const std::filesystem::path file = scopeDirectory / kSessionBindingFile;
  if (!isRealResource(file, ResourceKind::RegularFile)) return std::nullopt;
  std::optional<std::string> text = readBoundedText(file);
  if (!text) return std::nullopt;
  const std::string_view binding = plugins::trimWhitespaceAndNewlines(*text);
  // The limit counts bytes of the trimmed text, not of the file.
  if (binding.empty() || binding.size() > kSessionBindingLimit) return std::nullopt;
  return std::string(binding);
}

}  // namespace orvex::progress
