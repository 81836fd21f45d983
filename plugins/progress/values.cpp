/*
 * Implements canonical set equality, coverage kind labels and issue texts, the coverage box, error
 * messages and attention kind decoding. The box counts every recorded issue and offers it to two
 * bounded orders. It builds an issue's names only when one of those orders keeps it. issues()
 * merges both kept lists by recording sequence and caches the result until the next offer.
 */
#include "plugins/progress/values.h"

#include <algorithm>
#include <array>

#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

namespace detail {

bool sameText(std::string_view a, std::string_view b) { return plugins::canonicallyEqual(a, b); }

// Sets sort by bytes, so a text stored in another normal form may sit anywhere in b; exact
// membership is tried first, then a scan for a canonically equal text.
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
  // Built on the first call; every caller gets this one instance.
  static const DispatchSnapshot none;
  return none;
}

namespace {

// Indexed by the enum's value, so this order must match the declaration of CoverageKind.
constexpr std::array<std::string_view, 9> kCoverageLabels = {
    "workspace", "worktree", "scope", "ledger", "entry", "gate detail", "timeout", "parse error", "panel node"};

}  // namespace

std::string_view coverageKindLabel(CoverageKind kind) { return kCoverageLabels[static_cast<std::size_t>(kind)]; }

// Bytes must match exactly, so "Ledger" gives no kind.
std::optional<CoverageKind> coverageKindFromLabel(std::string_view label) {
  for (CoverageKind kind : kAllCoverageKinds) {
    if (coverageKindLabel(kind) == label) return kind;
  }
  return std::nullopt;
}

void writeCoverageIssueText(std::string& into, CoverageKind kind, std::string_view source, std::int64_t omitted) {
  // assign replaces any earlier contents and keeps the buffer; kind Ledger, source "a/b" and
  // omitted 3 give "3 ledger at a/b".
  into.assign(std::to_string(omitted));
  into += ' ';
  into += coverageKindLabel(kind);
  into += " at ";
  into += source;
}

std::string coverageIssueText(CoverageKind kind, std::string_view source, std::int64_t omitted) {
  std::string text;
  writeCoverageIssueText(text, kind, source, omitted);
  return text;
}

CoverageBox::CoverageBox(Bounds bounds) : inListOrder_(bounds.inListOrder), inTextOrder_(bounds.inTextOrder) {}

// Issues given here bypass record: a count below 1 is still counted, and sources and names are
// used as given; only their NFC keys are made.
CoverageBox::CoverageBox(const std::vector<CoverageIssue>& issues) : CoverageBox(Bounds{}) {
  for (const CoverageIssue& issue : issues) {
    offer(issue.kind, issue.source, plugins::nfcNormalized(issue.source), issue.omitted, [&] { return issue.names; });
  }
}

std::string_view CoverageBox::labelOf(const Entry& entry) { return coverageKindLabel(entry.issue.kind); }

void CoverageBox::record(CoverageKind kind, std::string_view source, std::int64_t omitted,
                         const std::vector<std::string>& names) {
  if (omitted < 1) return;  // an issue never reports nothing left out
  if (source != lastSource_) {
    lastSource_.assign(source);
    lastSafeSource_ = plugins::displaySafePrefix(source, kTextScalarLimit);
    lastSourceKey_ = plugins::nfcNormalized(lastSafeSource_);
  }
  // The lambda keeps the first kNameLimit names, each cut to kTextScalarLimit scalars, and offer
  // runs it only when an order keeps the issue.
  offer(kind, lastSafeSource_, lastSourceKey_, omitted, [&] {
    std::vector<std::string> safe;
    for (std::size_t i = 0; i < names.size() && i < kNameLimit; ++i) {
      safe.push_back(plugins::displaySafePrefix(names[i], kTextScalarLimit));
    }
    return safe;
  });
}

template <typename Names>
void CoverageBox::offer(CoverageKind kind, std::string_view source, std::string_view sourceKey, std::int64_t omitted,
                        Names names) {
  // Sequences start at 0 and number every offered issue, kept or not; issues() sorts by them.
  const std::int64_t sequence = count_++;
  omitted_ += omitted;
  // Made in the room of the last one, and compared with it.
  writeCoverageIssueText(text_, kind, source, omitted);
  // A new text gets its NFC key and is swapped into lastText_, which leaves the old buffer in
  // text_ for the next write; an unchanged text reuses lastTextKey_.
  if (text_ != lastText_) {
    lastTextKey_ = plugins::nfcNormalized(text_);
    lastText_.swap(text_);
  }
  const bool inList = inListOrder_.admits(Probe{coverageKindLabel(kind), sourceKey, source});
  // TextOrder ignores the label, so this probe leaves it empty.
  const bool inText = inTextOrder_.admits(Probe{{}, lastTextKey_, lastText_});
  if (!inList && !inText) return;
  const CoverageIssue issue{kind, std::string(source), omitted, names()};
  if (inList) {
    inListOrder_.keep([&](Entry& entry) {
      entry.issue = issue;
      entry.key.assign(sourceKey);
      // List entries keep no text, since only TextOrder reads it.
      entry.text.clear();
      entry.sequence = sequence;
    });
  }
  if (inText) {
    inTextOrder_.keep([&](Entry& entry) {
      entry.issue = issue;
      entry.key = lastTextKey_;
      entry.text = lastText_;
      entry.sequence = sequence;
    });
  }
  keptIsCurrent_ = false;
}

const std::vector<CoverageIssue>& CoverageBox::issues() const {
  if (keptIsCurrent_) return kept_;
  std::vector<const Entry*> entries;
  for (const Entry& entry : inListOrder_.entries()) entries.push_back(&entry);
  for (const Entry& entry : inTextOrder_.entries()) entries.push_back(&entry);
  // An issue kept by both orders appears twice with one sequence, and after sorting the copies sit
  // side by side; sequences 0, 3, 3, 7 yield three issues.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
  kept_.clear();
  std::int64_t last = -1;
  for (const Entry* entry : entries) {
    if (entry->sequence == last) continue;  // kept in both orders
    kept_.push_back(entry->issue);
    last = entry->sequence;
  }
  keptIsCurrent_ = true;
  return kept_;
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
  // Reached only for a value outside the listed kinds.
  return {};
}

std::optional<AttentionKind> attentionKindFromRaw(std::int64_t raw) {
  // The raw values run from 0 to 7 with no gaps, so one range check suffices; -1 and 8 give
  // nullopt.
  if (raw < 0 || raw > attentionKindRaw(AttentionKind::IncompleteCoverage)) return std::nullopt;
  return static_cast<AttentionKind>(raw);
}

}  // namespace orvex::progress
