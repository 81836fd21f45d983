// This process's environment as a map from name to value, for code that
// reads variables from a map it was handed (so tests hand it their own)
// rather than from the process. An entry without "=" is passed over; of a
// name given twice, the first is kept, as getenv finds it. Call it before
// other threads may change the environment.
#pragma once

#include <map>
#include <string>

namespace orvex {

std::map<std::string, std::string> processEnvironment();

}  // namespace orvex
