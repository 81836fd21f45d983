/*
 * Builds the bounded text a delegation join hands to its continuation: a header, a line per member
 * delegation, and under it a line per child task with its latest run's state and screened result.
 * SummaryText takes each piece whole or not at all; once a piece does not fit, the omission notice
 * is appended and the text so far is returned, so the output never passes kJoinSummaryBuildBytes
 * plus the notice. A member delegation, child task or latest run that cannot be found ends the
 * call with CorruptStore rather than being skipped.
 */
#include "divida/state/join_summary.h"

#include "common/records/fields.h"
#include "common/utf8.h"
#include "divida/base/text_screen.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The text being built: a piece is added whole or, when it no longer fits,
// the notice ends the text.
class SummaryText {
 public:
  // The check is against the build bound, not the stored bound; the notice that finishCut appends
  // fills the gap between them.
  bool fits(std::size_t bytes) const { return text_.size() + bytes <= kJoinSummaryBuildBytes; }
  bool add(std::string_view piece) {
    if (!fits(piece.size())) return false;
    text_ += piece;
    return true;
  }
  std::string finishCut() {
    text_ += kJoinSummaryOmittedNotice;
    return std::move(text_);
  }
  std::string finish() { return std::move(text_); }
  bool full() const { return text_.size() == kJoinSummaryBuildBytes; }

 private:
  std::string text_;
};

// What a child run's result looks like in the summary: control bytes and
// spaces become spaces, so the text stays on its line.
std::string childResult(const Run& run) {
  if (!run.resultSummary) return std::string(kJoinChildNoResult);
  const std::string& summary = *run.resultSummary;
  if (hasCredentialMarker(summary)) return std::string(kJoinChildRedactedResult);
  // utf8PrefixLength cuts the prefix back to a character boundary: 1023 ASCII bytes followed by a
  // two-byte character show as the 1023 bytes and then "...".
  std::string shown = summary.substr(0, utf8PrefixLength(summary, kJoinChildResultBytes));
  for (char& c : shown) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x21 include the space itself, so tabs, newlines and spaces all become single
    // spaces; bytes of multibyte characters are 0x80 or more and are left alone.
    if (b < 0x21 || b == 0x7F) c = ' ';
  }
  if (summary.size() > kJoinChildResultBytes) shown += "...";
  return shown;
}

}  // namespace

Result<std::string> formatDelegationJoinSummary(const DurableState& state, const DelegationJoin& join) {
  SummaryText text;
  const std::string header =
      "Delegation join " + join.id + ": " + std::string(records::enumName(join.outcome)) + ".\n";
  // Only a header that does not fit is an error; any later piece that does not fit cuts the text
  // instead.
  if (!text.add(header)) return fail(Error::DelegationResultTooLarge);
  for (const std::string& memberId : join.delegationIds) {
    const Delegation* d = findRecord<Delegation>(state, memberId);
    if (d == nullptr) return fail(Error::CorruptStore);
    const std::string line = "- delegation=" + d->id + " state=" + std::string(records::enumName(d->state)) +
                             " destination_room=" + d->destinationRoomId +
                             " destination_thread=" + d->destinationThreadId;
    if (!text.add(line)) return text.finishCut();
    for (const std::string& taskId : d->childTaskIds) {
      const auto taskAt = findIndex<Task>(state, taskId);
      if (!taskAt) return fail(Error::CorruptStore);
      const auto runAt = findIndex<Run>(state, state.tasks[*taskAt].latestRunId);
      if (!runAt) return fail(Error::CorruptStore);
      const Run& run = state.runs[*runAt];
      const std::string labels = "\n  child_task=" + taskId + " child_run=" + run.id +
                                 " state=" + std::string(records::enumName(run.state)) + " result=";
      if (!text.add(labels)) return text.finishCut();
      if (!text.add(childResult(run))) return text.finishCut();
    }
    if (!text.add("\n")) return text.finishCut();
    // A text exactly at the build bound cannot take even one more byte, so it is cut here even
    // when no member delegations remain.
    if (text.full()) return text.finishCut();
  }
  return text.finish();
}

}  // namespace orvex::divida
