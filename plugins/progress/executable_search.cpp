/*
 * Searches the PATH from the given environment map, then the fallbacks, for the first regular file
 * this process may execute.
 */
#include "plugins/progress/executable_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace orvex::progress {

namespace fs = std::filesystem;

bool isExecutableFile(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> findExecutable(const Environment& environment, const std::vector<std::string>& names,
                                       const std::vector<fs::path>& fallbacks) {
  const auto path = environment.find("PATH");
  std::string_view rest = path != environment.end() ? std::string_view(path->second) : std::string_view();
  while (!rest.empty()) {
    // Without a further colon, find gives npos, which min clamps to the size, so the last piece is
    // the whole rest.
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string_view directory = rest.substr(0, colon);
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    if (directory.empty()) continue;
    // Names are tried in each directory before the next one, so PATH order wins: with PATH /a:/b
    // and names x, y, /a/y beats /b/x.
    for (const std::string& name : names) {
      const fs::path candidate = fs::path(directory) / name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  for (const fs::path& fallback : fallbacks) {
    if (isExecutableFile(fallback)) return fallback;
  }
  return std::nullopt;
}

}  // namespace orvex::progress
