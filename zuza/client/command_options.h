// The option walk shared by list, inspect, kill and preflight: options in any
// order, each at most once, a value always as the next argument, names
// compared exactly; the first problem ends the walk with its error name.
// For each option, in this order: seen before (DuplicateOption), value
// missing (MissingOptionValue), value refused by its rule (the rule's error;
// for --dir: empty or relative is InvalidDirectory). Anything that is not a
// known option, positional arguments included, is UnknownOption.
//
// Pure; thread-safe.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuza/core/error.h"

namespace orvex::zuza {

struct OptionRule {
  std::string_view name;
  bool takesValue = false;
  bool (*valid)(std::string_view value) = nullptr;  // null: any value
  Error invalid = Error::InvalidOptionValue;
};

// The options seen, by name; a flag maps to an empty value.
using ParsedOptions = std::map<std::string, std::string, std::less<>>;

Result<ParsedOptions> parseCommandOptions(std::span<const std::string> args, std::span<const OptionRule> rules);

// The --dir rule every command shares: non-empty and absolute.
bool isDirOptionValue(std::string_view value);
inline constexpr OptionRule kDirOption{"--dir", true, isDirOptionValue, Error::InvalidDirectory};

}  // namespace orvex::zuza
