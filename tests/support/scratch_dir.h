// A fresh directory under $TMPDIR (default /tmp), removed with its contents
// when the owner goes. ok() is false when it could not be made.
#pragma once

#include <string>
#include <string_view>

namespace orvex::e2e {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag = "bench");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

}  // namespace orvex::e2e
