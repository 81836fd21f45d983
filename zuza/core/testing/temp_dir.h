// Test helpers: a private temporary directory removed with its contents at
// scope exit, and the one session directory a test process uses (the
// session directory is cached once per process, so every test that goes
// through it shares this one). Meant for a test's main thread.
#pragma once

#include <string>

namespace orvex::zuza::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates a short private directory once, exports it as ORVEX_ZUZA_DIR and
// returns it. Call before any session path is formed.
const std::string& processSessionDir();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace orvex::zuza::testing
