// stelko-sources-probe: prints what the progress sources read, as JSON.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/progress/sources_probe.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string input;
  // Only a collection reads standard input, so the other commands never
  // wait on a terminal.
  if (arguments.size() == 1 && arguments[0] == "collect") {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const orvex::progress::ProbeRun run = orvex::progress::runSourcesProbe(arguments, input);
  std::fwrite(run.output.data(), 1, run.output.size(), stdout);
  std::fwrite(run.errors.data(), 1, run.errors.size(), stderr);
  return run.exitStatus;
}
