// The user's home directory as the account database records it, for
// programs that must not take $HOME's word for it (or that fall back here
// when $HOME is unset or relative). Thread-safe (getpwuid_r).
#pragma once

#include <optional>
#include <string>

namespace orvex {

// Nothing when the account has no entry or an empty home.
std::optional<std::string> accountHomeDirectory();

}  // namespace orvex
