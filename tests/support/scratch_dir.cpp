/*
 * Makes a unique temporary directory with mkdtemp when constructed and deletes it recursively when
 * destroyed.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orvex::e2e {

ScratchDir::ScratchDir(std::string_view tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvex-" + std::string(tag) + "-XXXXXX";
  // mkdtemp replaces XXXXXX in place. On failure dir_ stays empty, so ok() is false and the
  // destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace orvex::e2e
