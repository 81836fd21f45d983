// Version 4 ids from the kernel's random source, for handler ids and
// throw-away directory names. Thread-safe.
#pragma once

#include <string>

namespace orvex::plugins {

std::string randomUuidV4();  // lowercase canonical text

}  // namespace orvex::plugins
