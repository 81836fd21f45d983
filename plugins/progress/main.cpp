// stelko-progress: the pipeline progress panel plug-in.
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/kit/plugin_main.h"
#include "plugins/progress/stelko_progress_main.h"

int main(int argc, char** argv) {
  // The arguments are passed without the program name, and serving uses the standard input, output
  // and error descriptors. The process exit status is whatever runProgressPlugin returns.
  orvex::plugins::ignoreBrokenPipes();
  return orvex::progress::runProgressPlugin(std::vector<std::string>(argv + 1, argv + argc),
                                            orvex::progress::systemProgramParts(), STDIN_FILENO, STDOUT_FILENO,
                                            STDERR_FILENO);
}
