/*
 * Picks the base folder for self-test fixtures and names a per-run folder inside it, which is
 * removed with its contents when the object is destroyed.
 */
#include "plugins/kit/self_test_directory.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

#include "plugins/kit/random_uuid.h"

namespace orvex::plugins {

std::filesystem::path systemTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

SelfTestDirectory::SelfTestDirectory(const std::filesystem::path& base, std::string_view prefix) {
  std::string uuid = randomUuidV4();
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  path_ = base / (std::string(prefix) + uuid);
}

SelfTestDirectory::~SelfTestDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, also when the folder was never
  // created.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvex::plugins
