// The private fixture folder of a plug-in's built-in self-test: a folder
// named by a fixed prefix and a new upper-case random UUID inside a base
// folder (normally the system's temporary directory), so that runs at the
// same time never share fixtures. The folder is not made here; the
// self-test creates it with its first fixture. It is removed with
// everything in it when the object goes, whatever way the self-test ended;
// a failure to remove it is ignored, since it must not change the outcome.
// Not copyable; one object per run.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvex::plugins {

// TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path systemTemporaryDirectory();

class SelfTestDirectory {
 public:
  SelfTestDirectory(const std::filesystem::path& base, std::string_view prefix);
  ~SelfTestDirectory();
  SelfTestDirectory(const SelfTestDirectory&) = delete;
  SelfTestDirectory& operator=(const SelfTestDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvex::plugins
