// stelko-progress's command line: the line loop (no arguments), the
// snapshot of one directory (--snapshot ROOT) and the self-test
// (--self-test). Every failure is one "stelko-progress: ..." line on
// standard error and exit status 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugins/progress/desktop_opener.h"
#include "plugins/progress/engine.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// What the program is made of; tests replace the readers, the opener and
// the clock.
struct ProgramParts {
  PipelineReaders readers;
  // The pipelines below the given workspaces and their git worktrees (the
  // flag asks for the snapshot mode's discovery).
  std::function<std::vector<ScopeProgress>(const std::vector<Workspace>&, bool, CoverageBox&)> discoverScopes;
  DirectoryOpener openDirectory;
  std::function<Date()> now;
};

// The parts the installed program runs with.
ProgramParts systemProgramParts();

// Returns the exit status.
int runProgressPlugin(const std::vector<std::string>& arguments, const ProgramParts& parts, int inputFd,
                      int outputFd, int errorFd);

}  // namespace orvex::progress
