// Runs a python3 script (standard library only) as a child process and
// returns what it prints: an independent computation that a test checks an
// implementation against.
//
// Test-only. Each call writes its script to a file of its own under gtest's
// temporary directory and removes it afterwards, so calls do not interfere;
// anything that goes wrong is a gtest failure and an empty or partial result.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvex::testing {

// The most a script may print; an oracle's answer is a few lines.
inline constexpr std::size_t kPythonOutputLimit = std::size_t{1} << 20;

// Runs `script` with python3 and returns its standard output. `tag` names
// the script's temporary file, so that a leftover one tells which test
// wrote it.
inline std::string runPython(const std::string& script, std::string_view tag) {
  std::string path = ::testing::TempDir() + std::string(tag) + "_oracle_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  std::string out;
  if (written) {
    FILE* child = ::popen(("python3 " + path).c_str(), "r");
    if (child != nullptr) {
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, child)) > 0) {
        if (out.size() + n > kPythonOutputLimit) {
          ADD_FAILURE() << "python3 printed more than " << kPythonOutputLimit << " bytes";
          break;
        }
        out.append(buf, n);
      }
      EXPECT_EQ(::pclose(child), 0) << "python3 failed";
    } else {
      ADD_FAILURE() << "popen failed";
    }
  } else {
    ADD_FAILURE() << "writing the script failed";
  }
  ::unlink(path.c_str());
  return out;
}

}  // namespace orvex::testing
