// Where a test or a bench finds the built programs and the checkout's own
// files (fixtures, the node peers). Both folders are read at run time, never
// compiled in, so that an object file is the same whichever folder a
// checkout sits in and the compiler cache serves every checkout alike.
//
// Under CTest each test gets ORVEX_BUILD_DIR; a program started by hand
// finds its build as the nearest folder above its own executable that holds
// CMakeCache.txt. The checkout is the one that build's cache names, unless
// ORVEX_SOURCE_DIR says otherwise.
// A folder that cannot be found ends the program with a message saying so.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvex::e2e {

const std::string& buildDir();
const std::string& sourceDir();

// `relative` under the build folder, e.g. builtPath("divida/orvex-divida").
std::string builtPath(std::string_view relative);
// `relative` under the checkout, e.g. sourcePath("tests/peers").
std::string sourcePath(std::string_view relative);

// The `relative` paths asked of builtPath since the last call, which
// forgets them (for the test's thread watch). Thread-safe.
std::set<std::string> takeBuiltPathsAsked();

}  // namespace orvex::e2e
