// A throw-away directory tree for the readers' tests: files with exact
// bytes, symbolic links and FIFOs made where a test asks, all removed when
// the tree goes. Test-only; failures to build the tree are gtest failures.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::progress::testing {

class ScratchTree {
 public:
  ScratchTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "progress-sources-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~ScratchTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // Writes `bytes` to `relative`, making the folders above it.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file;
  }
  std::filesystem::path folder(std::string_view relative) const {
    const std::filesystem::path dir = path(relative);
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::filesystem::path link(std::string_view relative, const std::filesystem::path& target) const {
    const std::filesystem::path at = path(relative);
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::create_symlink(target, at, ec);
    if (ec) ADD_FAILURE() << "symlink " << at << ": " << ec.message();
    return at;
  }
  std::filesystem::path fifo(std::string_view relative) const {
    const std::filesystem::path at = path(relative);
    std::filesystem::create_directories(at.parent_path());
    if (::mkfifo(at.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << at;
    return at;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace orvex::progress::testing
