// branchyard's command line on the kit's entry routine: serve the panel
// protocol (no arguments), --self-test, or --snapshot <dir>. Returns the
// exit status after reporting any failure on `errorFd`.
#pragma once

#include <string>
#include <vector>

#include "plugins/kit/runtime_error.h"
#include "plugins/worktrees/errors.h"

namespace orvex::branchyard {

inline constexpr const char* kExecutableName = "branchyard";
inline constexpr const char* kGenericFailureMessage = "Branchyard failed.";

plugins::PluginFailure toPluginFailure(const BranchyardError& error);

int runBranchyardMain(const std::vector<std::string>& arguments, int inputFd, int outputFd, int errorFd);

}  // namespace orvex::branchyard
