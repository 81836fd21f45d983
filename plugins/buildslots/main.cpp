// slotkeeper: the build-slot panel plug-in.
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/buildslots/slotkeeper_main.h"
#include "plugins/kit/plugin_main.h"

// The program name is left out of the argument list, and the plug-in talks over the three standard
// descriptors.
int main(int argc, char** argv) {
  orvex::plugins::ignoreBrokenPipes();
  // runSlotkeeperMain's result becomes the exit status.
  return orvex::slotkeeper::runSlotkeeperMain(std::vector<std::string>(argv + 1, argv + argc),
                                              STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
