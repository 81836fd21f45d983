// Look-ups over a document being loaded: for each collection that the load
// checks search by key, a hash map from the key to the position of the FIRST
// record holding it, in list order. A search therefore finds what a scan
// from the front would find, and "an earlier record has this key" is "the
// first position of this key lies before mine", so every verdict of the
// checks is the one a linear search would give, in linear time.
//
// These are not the state's look-ups (state_lookups.h), and work on the
// document, not the state: a document being checked may still hold a key
// twice, the checks ask which record holds a key first and whether an
// earlier one does, and they ask it of every kind many times over, so each
// kind gets a hash map once. The state needs none of that: its keys are
// unique once loaded, and only tasks and runs keep indexes across changes.
//
// Keys are views into the document's own texts: the document must outlive
// the look-ups and must not change while they exist.
//
// Built and used on the start-up thread only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "divida/state/state_document.h"

namespace orvex::divida {

// A record named by id and revision (definitions and attachments).
struct IdRevision {
  std::string_view id;
  std::uint64_t revision = 0;
  bool operator==(const IdRevision&) const = default;
};

// Mixes a second value into a hash (the boost combine constant).
constexpr std::size_t mixHash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct IdRevisionHash {
  std::size_t operator()(const IdRevision& k) const {
    return mixHash(std::hash<std::string_view>{}(k.id), std::hash<std::uint64_t>{}(k.revision));
  }
};

// Key -> position of the first record with that key.
template <typename Key, typename Hash = std::hash<Key>>
class FirstPositions {
 public:
  void reserve(std::size_t n) { map_.reserve(n); }

  // Keeps an earlier position when the key is already known.
  void add(const Key& key, std::size_t position) { map_.try_emplace(key, position); }

  std::optional<std::size_t> find(const Key& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Whether a record before `position` holds the key.
  bool heldBefore(const Key& key, std::size_t position) const {
    auto it = map_.find(key);
    return it != map_.end() && it->second < position;
  }

  // Adds the key at `position` and answers whether an earlier record held
  // it: one probe for the uniqueness checks that walk a list in order.
  bool addAndCheckEarlier(const Key& key, std::size_t position) {
    auto [it, inserted] = map_.try_emplace(key, position);
    return !inserted && it->second < position;
  }

 private:
  std::unordered_map<Key, std::size_t, Hash> map_;
};

// Two texts and a number: the keys of step runs (run, step, attempt),
// routine firings (attachment, source key, revision) and pending human input
// requests (run, "", generation).
struct TextPairNumber {
  std::string_view first;
  std::string_view second;
  std::uint64_t number = 0;
  bool operator==(const TextPairNumber&) const = default;
};

struct TextPairNumberHash {
  std::size_t operator()(const TextPairNumber& k) const {
    const std::hash<std::string_view> h;
    return mixHash(mixHash(h(k.first), h(k.second)), std::hash<std::uint64_t>{}(k.number));
  }
};

using IdPositions = FirstPositions<std::string_view>;
using IdRevisionPositions = FirstPositions<IdRevision, IdRevisionHash>;

// The first record of `list` with the key, or nullptr.
template <typename T, typename Key, typename Hash>
const T* findFirst(const std::vector<T>& list, const FirstPositions<Key, Hash>& index, const Key& key) {
  auto at = index.find(key);
  return at ? &list[*at] : nullptr;
}

// One index per searched collection, each built over the whole list.
struct LoadLookups {
  IdPositions tasks;
  IdPositions runs;
  IdPositions approvals;
  IdPositions artifacts;
  IdRevisionPositions workflowDefinitions;
  IdPositions workflowRuns;
  IdRevisionPositions workflowAttachments;
  IdRevisionPositions routineAttachments;
  IdRevisionPositions routineStates;  // by routine attachment id and revision
  IdPositions routineFirings;
  IdPositions delegations;
  IdPositions delegationJoins;
  IdPositions humanInputRequests;
  IdPositions runtimeSessions;
  IdPositions credentialBindings;
  IdPositions usageRecords;

  explicit LoadLookups(const StateDocument& d);

  const Task* task(std::string_view id) const { return findFirst(doc.tasks, tasks, id); }
  const Run* run(std::string_view id) const { return findFirst(doc.runs, runs, id); }
  const Approval* approval(std::string_view id) const { return findFirst(doc.approvals, approvals, id); }
  const Artifact* artifact(std::string_view id) const { return findFirst(doc.artifacts, artifacts, id); }
  const WorkflowDefinition* workflowDefinition(std::string_view id, std::uint64_t revision) const {
    return findFirst(doc.workflowDefinitions, workflowDefinitions, IdRevision{id, revision});
  }
  const WorkflowRun* workflowRun(std::string_view id) const { return findFirst(doc.workflowRuns, workflowRuns, id); }
  const WorkflowAttachment* workflowAttachment(std::string_view id, std::uint64_t revision) const {
    return findFirst(doc.workflowAttachments, workflowAttachments, IdRevision{id, revision});
  }
  const RoutineAttachment* routineAttachment(std::string_view id, std::uint64_t revision) const {
    return findFirst(doc.routineAttachments, routineAttachments, IdRevision{id, revision});
  }
  const RoutineState* routineState(std::string_view id, std::uint64_t revision) const {
    return findFirst(doc.routineStates, routineStates, IdRevision{id, revision});
  }
  const RoutineFiring* routineFiring(std::string_view id) const {
    return findFirst(doc.routineFirings, routineFirings, id);
  }
  const Delegation* delegation(std::string_view id) const { return findFirst(doc.delegations, delegations, id); }
  const DelegationJoin* delegationJoin(std::string_view id) const {
    return findFirst(doc.delegationJoins, delegationJoins, id);
  }
  const HumanInputRequest* humanInputRequest(std::string_view id) const {
    return findFirst(doc.humanInputRequests, humanInputRequests, id);
  }
  const RuntimeSession* runtimeSession(std::string_view id) const {
    return findFirst(doc.runtimeSessions, runtimeSessions, id);
  }
  const CredentialBinding* credentialBinding(std::string_view id) const {
    return findFirst(doc.credentialBindings, credentialBindings, id);
  }
  const UsageRecord* usageRecord(std::string_view id) const { return findFirst(doc.usageRecords, usageRecords, id); }

  const StateDocument& doc;
};

}  // namespace orvex::divida
