// branchyard: the worktree panel plug-in.
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/kit/plugin_main.h"
#include "plugins/worktrees/branchyard_main.h"

int main(int argc, char** argv) {
  orvex::plugins::ignoreBrokenPipes();
  // Drops argv[0] and hands the run the standard input, output and error descriptors.
  return orvex::branchyard::runBranchyardMain(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO,
                                              STDOUT_FILENO, STDERR_FILENO);
}
