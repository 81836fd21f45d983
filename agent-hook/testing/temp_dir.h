// A temporary folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvex::hook::testing {

// Creates a unique folder with mkdtemp and removes it recursively in the destructor, ignoring
// errors. Copying is deleted so that only one object removes the folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-hook-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why pattern is a mutable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  // Only joins the name to the folder path; nothing is created.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Creates or truncates the file in binary mode and returns its full path for the caller's
  // checks.
  std::string write(std::string_view name, std::string_view bytes) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Reads all bytes unchanged; a file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace orvex::hook::testing
