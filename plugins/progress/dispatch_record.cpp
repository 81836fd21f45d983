/*
 * Reads a scope's dispatch.json, checks it and sums up what its waves say. parseDispatchText
 * requires a schema 1 object holding a "waves" object, sorts the wave ids by byte order and passes
 * at most kDispatchWaveLimit of them, one at a time, to a single WaveChecker. The checker writes
 * diagnostics, blocking and abandoned waves, event dates and per-leaf states straight into one
 * DispatchSnapshot. It also keeps each leaf's deciding date from one wave to the next, so which
 * wave decides a leaf depends on the order of the examine calls. parseDispatchRecord adds the file
 * checks and the bounded read in front of the parse.
 */
#include "plugins/progress/dispatch_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json/last_member.h"
#include "common/json/value.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/resource_checks.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress {

namespace {

using json::Value;
using Kind = json::Value::Kind;

// normalizedLeafId strips this once, so "leaf-1.1" and "1.1" are the same leaf everywhere below.
constexpr std::string_view kLeafPrefix = "leaf-";

// The members of an object by name, each name once with its last value
// (a repeated key is read as the last one written), in first-seen order.
std::vector<std::pair<std::string_view, const Value*>> membersOf(const Value& object) {
  std::vector<std::pair<std::string_view, const Value*>> out;
  std::map<std::string_view, std::size_t> position;
  for (const auto& [name, value] : object.asObject()) {
    // emplace keeps the first index of a name, and a repeat only points that slot at the later
    // value. For example, {"a":1,"b":2,"a":3} gives a→3 and b→2, in that order.
    const auto [at, added] = position.emplace(name, out.size());
    if (added) {
      out.emplace_back(name, &value);
    } else {
      out[at->second].second = &value;
    }
  }
  return out;
}

const Value* member(const Value& object, std::string_view name) { return json::lastMember(object, name); }

// Blank means empty once whitespace and newlines are trimmed; the tests count an ideographic space
// as blank.
bool isBlank(std::string_view text) { return plugins::trimWhitespaceAndNewlines(text).empty(); }

// Schema 1: the number's whole part is 1, or the value is true.
bool isSchemaOne(const Value* schema) {
  if (schema == nullptr) return false;
  if (schema->kind() == Kind::Bool) return schema->asBool();
  if (schema->kind() != Kind::Number) return false;
  // The number is read again from its source text, so 1.9 truncates to 1 and passes, while 0.99
  // and 2 fail. A result that is not finite fails too.
  const double value = std::strtod(schema->numberText().c_str(), nullptr);
  return std::isfinite(value) && std::trunc(value) == 1.0;
}

// Used for whole-file faults. present stays true, so callers see that a record exists, but the
// single diagnostic comes with no wave data.
DispatchSnapshot onlyDiagnostic(std::string text) {
  DispatchSnapshot snapshot;
  snapshot.present = true;
  snapshot.diagnostics.push_back(std::move(text));
  return snapshot;
}

// The leaves of a wave, when "leaves" is a valid list of them.
std::optional<std::vector<std::string>> waveLeaves(const Value* leaves) {
  // A missing, non-array or empty list is refused, and so is the whole wave's shape.
  if (leaves == nullptr || leaves->kind() != Kind::Array || leaves->asArray().empty()) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::set<std::string> normalized;
  for (const Value& leaf : leaves->asArray()) {
    if (leaf.kind() != Kind::String || !isDispatchIdentifier(leaf.asString())) return std::nullopt;
    // Two separate duplicate checks: the exact string repeated, and two strings that normalise to
    // the same id, such as "leaf-a" and "a", which both give "a".
    if (!seen.insert(leaf.asString()).second) return std::nullopt;
    if (!normalized.insert(std::string(normalizedLeafId(leaf.asString()))).second) return std::nullopt;
    out.push_back(leaf.asString());
  }
  return out;
}

bool isWaveState(std::string_view state) {
  return state == "open" || state == "sealed" || state == "complete" || state == "abandoned";
}

// Examines the waves of one record in id order; keeps what spans them.
class WaveChecker {
 public:
  // decidingDates_ lasts across examine calls. One checker must therefore see every wave of a
  // record, in ascending id order, for ties between waves to resolve as they do.
  explicit WaveChecker(DispatchSnapshot& out) : out_(out) {}

  // Each call resets id_ and clean_, then checks shape, starts, sealing, returns and the closing
  // state, in that order. A fault in shape, sealing, completion or abandonment ends the wave
  // early, with no blocking or abandoned entry.
  void examine(std::string_view id, const Value& wave) {
    id_ = id;
    clean_ = true;
    const Value* state = member(wave, "state");
    const auto leaves = waveLeaves(member(wave, "leaves"));
    const Value* started = member(wave, "started");
    const Value* returned = member(wave, "returned");
    const std::optional<Date> opened = parseTimestamp(member(wave, "openedAt"));
    // A shape fault returns before any date is recorded, so such a wave adds exactly one
    // diagnostic and no events.
    if (!isDispatchIdentifier(id) || wave.kind() != Kind::Object || state == nullptr ||
        state->kind() != Kind::String || !isWaveState(state->asString()) || !leaves || started == nullptr ||
        started->kind() != Kind::Object || returned == nullptr || returned->kind() != Kind::Object || !opened) {
      diagnose(" has invalid shape");
      return;
    }
    const std::string& stateText = state->asString();
    // listed_ views point into *leaves, which lives until this call returns. latest_ starts at the
    // opening and addEvent raises it, so at the end it holds the wave's latest valid event.
    listed_ = std::set<std::string_view>(leaves->begin(), leaves->end());
    latest_ = *opened;
    addEvent(*opened);

    std::map<std::string, Date> startDates;
    std::set<std::string> handles;
    // A rejected start still counts as a key in s and in startedKeys below; only valid starts get
    // a date.
    const auto starts = membersOf(*started);
    for (const auto& [leaf, entry] : starts) {
      const std::optional<Date> at = checkStart(leaf, *entry, handles, *opened);
      if (!at) {
        diagnose(" has invalid start " + std::string(leaf));
        continue;
      }
      startDates.emplace(leaf, *at);
      addEvent(*at);
    }

    const auto returns = membersOf(*returned);
    std::set<std::string_view> startedKeys;
    for (const auto& entry : starts) startedKeys.insert(entry.first);
    std::set<std::string_view> returnedKeys;
    for (const auto& entry : returns) returnedKeys.insert(entry.first);
    // s and r count every key in started and returned, valid or not. So "sealed 1/3 returned"
    // counts a return that is later rejected for coming before the seal.
    const std::size_t s = starts.size();
    const std::size_t r = returns.size();
    const std::size_t l = leaves->size();
    const bool sealedOrComplete = stateText == "sealed" || stateText == "complete";
    if (stateText == "open" && r > 0) diagnose(" has returns before sealing");
    if (sealedOrComplete && s != l) diagnose(" is missing starts");
    if (stateText == "complete" && r != l) diagnose(" is missing returns");
    if (stateText == "sealed" && r == l) diagnose(" should already be complete");

    std::optional<Date> sealed;
    const Value* sealedAt = member(wave, "sealedAt");
    // An abandoned wave that carries sealedAt is held to the sealing rules as well. lastStart is
    // the latest valid start, or the opening when there is none: starts at minutes 11 and 12 need
    // a seal at minute 12 or later.
    if (sealedOrComplete || (stateText == "abandoned" && sealedAt != nullptr)) {
      Date lastStart = *opened;
      for (const auto& [leaf, at] : startDates) lastStart = std::max(lastStart, at);
      sealed = parseTimestamp(sealedAt);
      // A bad seal ends the wave here, so it records no returns and is neither blocking nor
      // abandoned.
      if (s != l || !sealed || *sealed < lastStart) return diagnose(" has invalid sealing");
      addEvent(*sealed);
    } else if (stateText == "open" && sealedAt != nullptr) {
      diagnose(" has unexpected seal metadata");
    }

    std::optional<Date> lastReturn;
    for (const auto& [leaf, entry] : returns) {
      const auto start = startDates.find(std::string(leaf));
      const std::optional<Date> at =
          entry->kind() == Kind::Object ? parseTimestamp(member(*entry, "at")) : std::nullopt;
      // With no valid seal no return passes, so every return of an open wave, or of an abandoned
      // wave without sealedAt, is rejected. A return also needs a valid start for the same leaf
      // and a date no earlier than that start or the seal.
      const bool valid = isListed(leaf) && startedKeys.contains(leaf) && at && start != startDates.end() &&
                         *at >= start->second && sealed && *at >= *sealed;
      if (!valid) {
        diagnose(" has invalid return " + std::string(leaf));
        continue;
      }
      lastReturn = std::max(lastReturn.value_or(*at), *at);
      addEvent(*at);
    }

    const Value* completedAt = member(wave, "completedAt");
    const bool closingMetadata = member(wave, "abandonedAt") != nullptr || member(wave, "reason") != nullptr;
    if (stateText == "complete") {
      const std::optional<Date> completed = parseTimestamp(completedAt);
      // A complete wave gets this far only with a valid seal, so sealed holds a value here.
      // Completion may not come before the last valid return, or before the seal when no return
      // was valid.
      if (r != l || !completed || *completed < lastReturn.value_or(*sealed)) return diagnose(" has invalid completion");
      addEvent(*completed);
    } else if (completedAt != nullptr) {
      // completedAt on any wave that is not complete ends it here, so a sealed wave with it no
      // longer blocks.
      return diagnose(" has unexpected completion metadata");
    } else if (stateText == "abandoned") {
      const Value* reason = member(wave, "reason");
      const std::optional<Date> abandoned = parseTimestamp(member(wave, "abandonedAt"));
      // latest_ already covers the opening, the valid starts, the seal and the valid returns, so
      // an abandonment dated before any of them fails. A wave whose every leaf returned (r == l)
      // cannot be abandoned.
      if (reason == nullptr || reason->kind() != Kind::String || isBlank(reason->asString()) || !abandoned ||
          *abandoned < latest_ || r == l) {
        return diagnose(" has invalid abandonment");
      }
      addEvent(*abandoned);
      out_.abandonedWaves.emplace_back(id);
    } else {
      // Only open and sealed waves reach here. A reason or abandonedAt on them is reported, but
      // the wave still blocks.
      if (closingMetadata) diagnose(" has unexpected abandonment metadata");
      out_.blockingWaves.push_back(stateText == "open" ? std::string(id) + " open"
                                                       : std::string(id) + " sealed " + std::to_string(r) + "/" +
                                                             std::to_string(l) + " returned");
    }

    // A wave with any diagnostic, even one from a single bad start, never sets a leaf state.
    if (!clean_) return;
    for (const std::string& leaf : *leaves) {
      const std::string normalized(normalizedLeafId(leaf));
      const auto decided = decidingDates_.find(normalized);
      // The deciding date is the wave's latest event. An earlier wave keeps a leaf only when its
      // date is strictly later, so on a tie the wave later in id order wins: waves a and b, both
      // opened at minute 10, leave the leaf with b.
      if (decided != decidingDates_.end() && latest_ < decided->second) continue;
      decidingDates_[normalized] = latest_;
      out_.statesByLeaf[normalized] = DispatchLeafState{std::string(id), stateText,
                                                        startedKeys.contains(leaf), returnedKeys.contains(leaf)};
    }
  }

 private:
  // Marks the wave faulty, so it cannot decide leaves. Checking goes on unless the caller returns.
  void diagnose(const std::string& suffix) {
    clean_ = false;
    out_.diagnostics.push_back("dispatch wave " + std::string(id_) + suffix);
  }

  // Dates pile up in examination order; parseDispatchText sorts them once every wave is done.
  void addEvent(Date at) {
    out_.eventDates.push_back(at);
    latest_ = std::max(latest_, at);
  }

  bool isListed(std::string_view leaf) const { return listed_.contains(leaf); }

  // The start's date when the entry is valid. A handle counts as used once
  // seen, even when its entry then fails on the date.
  std::optional<Date> checkStart(std::string_view leaf, const Value& entry, std::set<std::string>& handles,
                                 Date opened) const {
    // A valid start names a listed leaf and has a non-blank handle within the byte limit that no
    // earlier start in this wave used. Its date must be no earlier than the opening.
    if (!isListed(leaf) || entry.kind() != Kind::Object) return std::nullopt;
    const Value* handle = member(entry, "handle");
    if (handle == nullptr || handle->kind() != Kind::String || isBlank(handle->asString()) ||
        handle->asString().size() > kDispatchHandleByteLimit || !handles.insert(handle->asString()).second) {
      return std::nullopt;
    }
    const std::optional<Date> at = parseTimestamp(member(entry, "at"));
    if (!at || *at < opened) return std::nullopt;
    return at;
  }

  DispatchSnapshot& out_;
  std::map<std::string, Date> decidingDates_;  // by normalised leaf id
  std::string_view id_;
  std::set<std::string_view> listed_;  // the wave's leaves, for look-ups
  Date latest_{};
  bool clean_ = true;
};

}  // namespace

bool isDispatchIdentifier(std::string_view text) {
  // The length limit counts UTF-8 bytes and is checked before the graphemes are walked.
  if (text.empty() || text.size() > kDispatchIdentifierByteLimit || text == "." || text == "..") return false;
  bool valid = true;
  // Each grapheme is judged by its first scalar, so a letter followed by a combining accent
  // passes. A directional control character is neither a letter nor a number, so it fails.
  plugins::forEachGrapheme(text, [&](std::string_view character) {
    std::size_t at = 0;
    valid = character == "." || character == "_" || character == "-" ||
            plugins::isAlphabeticOrNumeric(plugins::nextScalar(character, at));
    return valid;
  });
  return valid;
}

std::string_view normalizedLeafId(std::string_view leaf) {
  // Only one prefix comes off: "leaf-" alone becomes the empty id, and "leaf-leaf-x" becomes
  // "leaf-x".
  if (leaf.starts_with(kLeafPrefix)) leaf.remove_prefix(kLeafPrefix.size());
  return leaf;
}

DispatchSnapshot parseDispatchText(std::string_view text) {
  const auto parsed = json::parse(text);
  // Anything but a parsed object, such as a top-level array or number, gets only this diagnostic.
  if (!parsed || parsed->kind() != Kind::Object) return onlyDiagnostic("dispatch.json is malformed JSON");
  const Value* waves = member(*parsed, "waves");
  if (!isSchemaOne(member(*parsed, "schema")) || waves == nullptr || waves->kind() != Kind::Object) {
    return onlyDiagnostic("dispatch.json must use schema 1 with waves");
  }
  DispatchSnapshot snapshot;
  snapshot.present = true;
  // Repeated wave ids collapse to their last value before sorting, so each id is examined once.
  auto ordered = membersOf(*waves);
  // Code point order, which is the byte order of UTF-8.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The limit applies after sorting, so the waves dropped are the last by id. The diagnostic
  // counts them: 130 waves report 2.
  if (ordered.size() > kDispatchWaveLimit) {
    snapshot.diagnostics.push_back("dispatch has " + std::to_string(ordered.size() - kDispatchWaveLimit) +
                                   " wave(s) beyond the bounded parser");
    ordered.resize(kDispatchWaveLimit);
  }
  WaveChecker checker(snapshot);
  // Ascending id order here is what makes the later id win a tie inside the checker.
  for (const auto& [id, wave] : ordered) checker.examine(id, *wave);
  std::sort(snapshot.abandonedWaves.begin(), snapshot.abandonedWaves.end());
  std::sort(snapshot.blockingWaves.begin(), snapshot.blockingWaves.end());
  // Sorted so the dates ascend whatever order the waves were examined in; the fuzz target checks
  // this.
  std::sort(snapshot.eventDates.begin(), snapshot.eventDates.end());
  return snapshot;
}

DispatchSnapshot parseDispatchRecord(const std::filesystem::path& recordFile) {
  struct stat st{};
  if (::stat(recordFile.c_str(), &st) != 0) return {};  // nothing there (a dangling link included)
  // Something exists at the path but is not a real regular file; the tests cover a folder, a link
  // to a real file and a fifo. It is reported, not read.
  if (!isRealResource(recordFile, ResourceKind::RegularFile)) {
    return onlyDiagnostic("dispatch.json is unreadable or oversized");
  }
  const std::optional<std::string> text = readBoundedText(recordFile);
  // A failed bounded read gets the same text. The tests send both an oversized file and one with
  // an invalid UTF-8 byte here.
  if (!text) return onlyDiagnostic("dispatch.json is unreadable or oversized");
  return parseDispatchText(*text);
}

}  // namespace orvex::progress
