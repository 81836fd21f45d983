// Test support: SHA-256 of a text as Python's hashlib computes it, the
// independent oracle the digest tests compare the daemon's digests with.
//
// Test-only; starts one python3 process per call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/posix/child_process.h"

namespace orvex::divida::testing {

inline std::string pythonSha256(const std::string& text) {
  ChildOptions options;
  options.argv = {"python3", "-c",
                  "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), end='')"};
  options.searchPath = true;
  options.input = text;
  auto ran = runChild(options);
  EXPECT_TRUE(ran && ran->exitedWith(0));
  return ran ? ran->output : std::string();
}

}  // namespace orvex::divida::testing
