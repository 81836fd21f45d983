// branchyard's one error type: every failure a request, an event or a
// command-line mode can meet, each with the fixed English text the panel or
// the JSON-RPC error shows. A platform failure (a tool that could not be
// started) carries no text meant for the user. Value type; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace orvex::branchyard {

struct BranchyardError {
  enum class Kind {
    CommandFailed,    // git (or a desktop tool) refused; `text` is what it said
    UnsafeOperation,  // a check refused a destructive or risky step
    SelfTest,         // `text` names the failed check
    NoWorkspace,
    NotRepository,
    InvalidBranch,
    UnknownWorktree,
    Platform,         // a child could not be started or fed; `errorNumber` says why
  };
  Kind kind = Kind::CommandFailed;
  std::string text;
  int errorNumber = 0;

  static BranchyardError commandFailed(std::string text) { return {Kind::CommandFailed, std::move(text), 0}; }
  static BranchyardError unsafeOperation(std::string text) { return {Kind::UnsafeOperation, std::move(text), 0}; }
  static BranchyardError selfTest(std::string name) { return {Kind::SelfTest, std::move(name), 0}; }
  static BranchyardError noWorkspace() { return {Kind::NoWorkspace, {}, 0}; }
  static BranchyardError notRepository() { return {Kind::NotRepository, {}, 0}; }
  static BranchyardError invalidBranch() { return {Kind::InvalidBranch, {}, 0}; }
  static BranchyardError unknownWorktree() { return {Kind::UnknownWorktree, {}, 0}; }
  static BranchyardError platform(int errorNumber) { return {Kind::Platform, {}, errorNumber}; }

  // The fixed text shown to the user; nothing for a platform failure.
  std::optional<std::string> userFacingDescription() const;
  bool operator==(const BranchyardError&) const = default;
};

// What every runner failure reports: the run was stopped or flooded.
inline constexpr const char* kGitBoundsMessage = "Git command timed out or returned too much output.";
// The text of an error that has none of its own.
inline constexpr const char* kGenericOperationFailure = "The worktree operation failed.";

}  // namespace orvex::branchyard
