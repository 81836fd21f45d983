// churnscope: the change-friction panel plug-in.
#include <string>
#include <vector>

#include "plugins/churn/churnscope_main.h"
#include "plugins/churn/engine.h"
#include "plugins/kit/plugin_main.h"

// Hands every argument after the program name, with the executable name, generic failure text and
// action table, to the shared plug-in runner.
int main(int argc, char** argv) {
  orvex::plugins::ignoreBrokenPipes();
  orvex::plugins::runPluginMain(std::vector<std::string>(argv + 1, argv + argc), orvex::churn::kExecutableName,
                                orvex::churn::kGenericFailureMessage, orvex::churn::churnscopeActions());
}
