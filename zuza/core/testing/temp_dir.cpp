#include "zuza/core/testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex::zuza::testing {

TempDir::TempDir() {
  // Short on purpose: socket paths inside must stay under 108 bytes.
  char pattern[] = "/tmp/zk.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::string& processSessionDir() {
  // Removed with its contents when the test process exits.
  static TempDir dir;
  static bool exported = ::setenv("ORVEX_ZUZA_DIR", dir.path().c_str(), 1) == 0;
  (void)exported;
  return dir.path();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace orvex::zuza::testing
