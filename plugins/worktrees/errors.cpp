/*
 * Maps each error kind to the text the user sees: git's own text for a command failure, or a
 * generic sentence when it is empty, the check's text for an unsafe operation, fixed sentences for
 * the other kinds, and nothing for a platform failure.
 */
#include "plugins/worktrees/errors.h"

namespace orvex::branchyard {

std::optional<std::string> BranchyardError::userFacingDescription() const {
  switch (kind) {
    case Kind::CommandFailed: return text.empty() ? std::string("Git could not complete the operation.") : text;
    case Kind::UnsafeOperation: return text;
    case Kind::SelfTest: return "Self-test failed: " + text;
    case Kind::NoWorkspace: return std::string("Focus a local terminal inside a Git repository.");
    case Kind::NotRepository: return std::string("The focused terminal is not inside a readable Git repository.");
    case Kind::InvalidBranch: return std::string("Enter an existing branch name or a valid name for a new branch.");
    case Kind::UnknownWorktree: return std::string("That worktree is no longer registered.");
    case Kind::Platform: return std::nullopt;
  }
  // Reached only for a kind value outside the enumerators, such as one made by a cast.
  return std::nullopt;
}

}  // namespace orvex::branchyard
