/*
 * Decides whether a path names a credential folder, a secret file or a key file, using fixed name
 * tables. isProtectedTarget applies the same rule twice: once to the path as requested and once to
 * the canonical real path after stripping the root.
 */
#include "zuza/browser/protected_path.h"

#include <array>

#include "zuza/browser/request_path.h"

namespace orvex::zuza::browser {
namespace {

constexpr std::array<std::string_view, 5> kCredentialFolders = {".ssh", ".aws", ".kube", ".gnupg",
                                                                ".docker"};
constexpr std::array<std::string_view, 4> kSecretFiles = {".netrc", ".npmrc", ".pypirc", ".env"};
constexpr std::string_view kEnvVariantPrefix = ".env.";
constexpr std::array<std::string_view, 4> kKeySuffixes = {".pem", ".key", ".p12", ".pfx"};

// Only the text is lowered to ASCII lower case, so the suffixes in the table must already be lower
// case.
bool endsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool isProtectedPath(std::string_view relative) {
  if (relative.empty()) return false;
  std::string_view last;
  std::string_view rest = relative;
  // Every segment is checked against the folder names. For example, "a/.ssh/b" is protected by its
  // middle segment, and the loop stops with `last` set to the final segment.
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    for (std::string_view folder : kCredentialFolders) {
      if (segment == folder) return true;
    }
    last = segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view name : kSecretFiles) {
    if (last == name) return true;
  }
  // Any final segment starting with ".env.", such as ".env.local", counts as a secret file.
  if (last.starts_with(kEnvVariantPrefix)) return true;
  for (std::string_view suffix : kKeySuffixes) {
    if (endsWithIgnoreAsciiCase(last, suffix)) return true;
  }
  return false;
}

bool isProtectedTarget(std::string_view root, std::string_view relative, std::string_view real) {
  if (isProtectedPath(relative)) return true;
  std::string_view checked = real;
  // Inside the root only the part below it is checked. Outside the root the whole real path is
  // checked once its leading slashes are removed, so "/home/u/.ssh/id" becomes "home/u/.ssh/id"
  // and matches ".ssh".
  if (isWithinRoot(real, root)) {
    checked.remove_prefix(root.size());
  }
  while (!checked.empty() && checked.front() == '/') checked.remove_prefix(1);
  return isProtectedPath(checked);
}

}  // namespace orvex::zuza::browser
