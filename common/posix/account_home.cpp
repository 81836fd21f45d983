/*
 * Finds the user's home directory: userHomeFolder takes an absolute HOME value as it is and
 * otherwise falls back to accountHomeDirectory, which reads the current real user's entry from the
 * account database.
 */
#include "common/posix/account_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvex {

namespace {
// getpwuid_r's buffer when sysconf gives no hint.
constexpr std::size_t kPasswdBufferBytes = 16 * 1024;
}  // namespace

std::optional<std::string> accountHomeDirectory() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no size, so the fixed buffer is used then.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferBytes);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> userHomeFolder() {
  const char* home = std::getenv("HOME");
  return userHomeFolder(home != nullptr ? std::optional<std::string_view>(home) : std::nullopt);
}

std::optional<std::string> userHomeFolder(std::optional<std::string_view> homeVariable) {
  // A relative or empty HOME, such as "home/x" or "", falls through to the account entry.
  if (homeVariable && homeVariable->starts_with('/')) return std::string(*homeVariable);
  return accountHomeDirectory();
}

}  // namespace orvex
