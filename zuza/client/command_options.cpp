/*
 * Matches each argument exactly against the rule table and records the options in a map keyed by
 * name. The first unknown token, repeat, missing value or refused value ends the walk with that
 * error.
 */
#include "zuza/client/command_options.h"

namespace orvex::zuza {

bool isDirOptionValue(std::string_view value) { return !value.empty() && value.front() == '/'; }

Result<ParsedOptions> parseCommandOptions(std::span<const std::string> args, std::span<const OptionRule> rules) {
  ParsedOptions seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    const OptionRule* rule = nullptr;
    for (const OptionRule& r : rules) {
      if (r.name == token) rule = &r;
    }
    if (rule == nullptr) return fail(Error::UnknownOption);
    if (seen.contains(token)) return fail(Error::DuplicateOption);
    if (!rule->takesValue) {
      seen.emplace(token, "");
      continue;
    }
    if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
    // The pre-increment consumes the value, so it is never matched as an option: "--cmd --cwd"
    // gives --cmd the value "--cwd".
    const std::string& value = args[++i];
    if (rule->valid != nullptr && !rule->valid(value)) return fail(rule->invalid);
    seen.emplace(token, value);
  }
  return seen;
}

}  // namespace orvex::zuza
