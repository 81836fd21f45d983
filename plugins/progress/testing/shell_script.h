// Runs a short shell script in a folder for a test that builds real
// fixtures with outside tools (git repositories and worktrees). Test-only;
// a script that fails is a gtest failure, with what it printed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/posix/child_process.h"

namespace orvex::progress::testing {

// Runs `script` under "set -e" in `dir`.
inline void shellIn(const std::filesystem::path& dir, const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", "set -e\n" + script};
  options.workingDirectory = dir.string();
  options.errors = OutputTarget::SameAsOutput;
  options.timeLimitMs = 60'000;
  const auto result = runChild(options);
  ASSERT_TRUE(result) << childErrorName(result.error());
  ASSERT_TRUE(result->exitedWith(0)) << script << "\n" << result->output;
}

}  // namespace orvex::progress::testing
