/*
 * Resolves the build and checkout folders at run time, aborting with a message when one cannot be
 * found. The build folder comes from ORVEX_BUILD_DIR or from the CMakeCache.txt above the running
 * executable; the checkout comes from ORVEX_SOURCE_DIR or from the folder that cache records. Each
 * folder is computed once, on first use, and kept in a function-local static. sourceDir consults
 * buildDir only when its own variable is unset. builtPath also records each relative path in a
 * mutex-guarded set, which takeBuiltPathsAsked hands over and empties.
 */
#include "tests/support/build_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <system_error>

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

// Aborts rather than returning, so a caller never gets an empty folder from which builtPath would
// form a path such as "/divida/orvex-divida".
[[noreturn]] void cannotFind(const char* what) {
  std::fprintf(stderr, "cannot find the %s folder: run under ctest or set ORVEX_BUILD_DIR and ORVEX_SOURCE_DIR\n",
               what);
  std::abort();
}

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to an empty string both come back empty, so both fall through to
  // the next source.
  return value != nullptr ? std::string(value) : std::string();
}

// The nearest folder above the running executable that holds CMakeCache.txt.
std::string buildDirOfExecutable() {
  std::error_code error;
  // On Linux /proc/self/exe links to the running executable; if it cannot be read there is no
  // folder to start the upward search from.
  fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error) return {};
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", error)) return dir.string();
    // The root's parent_path is the root itself, so without this stop the loop would never reach
    // an empty path and would spin.
    if (dir == dir.root_path()) break;
  }
  return {};
}

// The checkout a build was configured from, as its cache records it.
std::string sourceDirOfBuild(const std::string& build) {
  std::ifstream cache(fs::path(build) / "CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    // A cache line such as "CMAKE_HOME_DIRECTORY:INTERNAL=/x/checkout" yields "/x/checkout"; a
    // missing or unreadable cache yields empty.
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  }
  return {};
}

}  // namespace

const std::string& buildDir() {
  // The lambda runs once, on the first call; later calls from any thread get the same string.
  static const std::string dir = [] {
    std::string found = fromEnvironment("ORVEX_BUILD_DIR");
    if (found.empty()) found = buildDirOfExecutable();
    if (found.empty()) cannotFind("build");
    return found;
  }();
  return dir;
}

const std::string& sourceDir() {
  static const std::string dir = [] {
    std::string found = fromEnvironment("ORVEX_SOURCE_DIR");
    // Only here does sourceDir depend on buildDir, so when ORVEX_SOURCE_DIR is set no build folder
    // is looked for.
    if (found.empty()) found = sourceDirOfBuild(buildDir());
    if (found.empty()) cannotFind("source");
    return found;
  }();
  return dir;
}

namespace {
std::mutex gAskedMutex;
std::set<std::string>& asked() {
  static std::set<std::string> paths;
  return paths;
}
}  // namespace

std::string builtPath(std::string_view relative) {
  {
    std::lock_guard lock(gAskedMutex);
    // Recorded before the build folder is resolved; a repeated path is kept once, since the set
    // ignores duplicates.
    asked().emplace(relative);
  }
  return buildDir() + "/" + std::string(relative);
}

std::set<std::string> takeBuiltPathsAsked() {
  std::lock_guard lock(gAskedMutex);
  // Swaps in an empty set under the lock, so each recorded path goes to exactly one caller and
  // later asks start a fresh set.
  return std::exchange(asked(), {});
}

std::string sourcePath(std::string_view relative) { return sourceDir() + "/" + std::string(relative); }

}  // namespace orvex::e2e
