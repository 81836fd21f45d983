/*
 * Copies environ into a map, keeping the first value of a repeated name.
 */
#include "common/posix/process_environment.h"

#include <string_view>

extern char** environ;

namespace orvex {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The entry splits at the first "=", so "A=b=c" gives name "A" and value "b=c".
    environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return environment;
}

}  // namespace orvex
