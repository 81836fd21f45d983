#include "plugins/progress/values.h"

#include <array>

#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

namespace detail {

bool sameText(std::string_view a, std::string_view b) { return plugins::canonicallyEqual(a, b); }

bool same(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& text : a) {
    if (b.contains(text)) continue;
    bool found = false;
    for (const std::string& other : b) found = found || sameText(text, other);
    if (!found) return false;
  }
  return true;
}

}  // namespace detail

const DispatchSnapshot& DispatchSnapshot::empty() {
  static const DispatchSnapshot none;
  return none;
}

namespace {

constexpr std::array<std::string_view, 9> kCoverageLabels = {
    "workspace", "worktree", "scope", "ledger", "entry", "gate detail", "timeout", "parse error", "panel node"};

}  // namespace

std::string_view coverageKindLabel(CoverageKind kind) { return kCoverageLabels[static_cast<std::size_t>(kind)]; }

std::optional<CoverageKind> coverageKindFromLabel(std::string_view label) {
  for (CoverageKind kind : kAllCoverageKinds) {
    if (coverageKindLabel(kind) == label) return kind;
  }
  return std::nullopt;
}

void CoverageBox::record(CoverageKind kind, std::string_view source, std::int64_t omitted,
                         const std::vector<std::string>& names) {
  if (omitted < 1) return;  // an issue never reports nothing left out
  CoverageIssue issue{kind, plugins::displaySafePrefix(source, kTextScalarLimit), omitted, {}};
  for (std::size_t i = 0; i < names.size() && i < kNameLimit; ++i) {
    issue.names.push_back(plugins::displaySafePrefix(names[i], kTextScalarLimit));
  }
  issues_.push_back(std::move(issue));
}

std::string ProgressError::message() const {
  switch (kind) {
    case ProgressErrorKind::SelfTest:
      return "Self-test failed: " + detail;
    case ProgressErrorKind::Usage:
      return "usage: stelko-progress [--self-test | --snapshot ROOT]";
    case ProgressErrorKind::MalformedResponse:
      return "The Stelko status response was malformed.";
    case ProgressErrorKind::InvalidRoot:
      return "The workspace root is not a readable real directory.";
    case ProgressErrorKind::CheckerTimedOut:
      return "The Stelko status command timed out.";
    case ProgressErrorKind::CheckerOutputTooLarge:
      return "The Stelko status command exceeded its output limit.";
    case ProgressErrorKind::UnwritablePanel:
      return "The progress panel could not be written.";
  }
  return {};
}

std::optional<AttentionKind> attentionKindFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > attentionKindRaw(AttentionKind::IncompleteCoverage)) return std::nullopt;
  return static_cast<AttentionKind>(raw);
}

}  // namespace orvex::progress
