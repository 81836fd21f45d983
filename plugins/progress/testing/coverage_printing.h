// How the readers' tests print a coverage issue or a scope when an
// expectation fails, so a failure names what differs. Test-only.
#pragma once

#include <ostream>

#include "plugins/progress/values.h"

namespace orvex::progress {

inline void PrintTo(const CoverageIssue& issue, std::ostream* out) {
  *out << "{" << coverageKindLabel(issue.kind) << ", \"" << issue.source << "\", " << issue.omitted << ", [";
  for (std::size_t i = 0; i < issue.names.size(); ++i) *out << (i ? ", \"" : "\"") << issue.names[i] << "\"";
  *out << "]}";
}

inline void PrintTo(const ScopeProgress& scope, std::ostream* out) { *out << scope.root << "#" << scope.scope; }

}  // namespace orvex::progress
