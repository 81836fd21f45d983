// The user's home directory as the account database records it, for
// programs that must not take $HOME's word for it (or that fall back here
// when $HOME is unset or relative). Thread-safe (getpwuid_r).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Nothing when the account has no entry or an empty home.
std::optional<std::string> accountHomeDirectory();

// The user's home folder: $HOME when it holds an absolute path, else the
// account's home directory.
std::optional<std::string> userHomeFolder();

// The same rule for the HOME value of an environment a caller was handed
// (nothing when that environment has no HOME).
std::optional<std::string> userHomeFolder(std::optional<std::string_view> homeVariable);

}  // namespace orvex
