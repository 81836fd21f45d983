// Finding the outside programs the readers run (git, node) the way a shell
// would, but from the collector's environment map rather than the process's
// own, with fixed fallbacks for machines whose PATH lacks them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::progress {

using Environment = std::map<std::string, std::string>;

// A regular file (links followed, as exec follows them) this process may
// execute; a directory named like the program does not count.
bool isExecutableFile(const std::filesystem::path& path);

// The first name found as an executable file in a PATH directory (empty
// pieces skipped), in PATH order, then the first fallback that is one.
std::optional<std::filesystem::path> findExecutable(const Environment& environment,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::filesystem::path>& fallbacks);

}  // namespace orvex::progress
