// slotkeeper's command line: serve (no arguments), --self-test, and
// --snapshot with or without a directory. Returns the exit status after
// reporting any failure on `errorFd`.
#pragma once

#include <string>
#include <vector>

namespace orvex::slotkeeper {

inline constexpr const char* kExecutableName = "slotkeeper";
inline constexpr const char* kGenericFailureMessage = "Slotkeeper failed without exposing build data.";

int runSlotkeeperMain(const std::vector<std::string>& arguments, int inputFd, int outputFd, int errorFd);

}  // namespace orvex::slotkeeper
