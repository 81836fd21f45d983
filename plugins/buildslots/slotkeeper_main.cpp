/*
 * Picks slotkeeper's mode from the arguments: the line protocol over the given descriptors, the
 * self-test, or a one-shot snapshot that writes a single panel content line. Serve and snapshot
 * each build a store from the process environment, the wall clock and the real process liveness
 * check. Any failure is reported on errorFd with the generic message as fallback, and the exit
 * status is 1; success returns 0.
 */
#include "plugins/buildslots/slotkeeper_main.h"

#include <chrono>
#include <optional>

#include "common/posix/process_environment.h"
#include "common/posix/unique_fd.h"
#include "plugins/buildslots/panel.h"
#include "plugins/buildslots/process_liveness.h"
#include "plugins/buildslots/self_test.h"
#include "plugins/buildslots/server.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/plugin_main.h"

namespace orvex::slotkeeper {

namespace {

using plugins::PluginFailure;

Seconds systemNow() {
  // Fractional seconds since the Unix epoch.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SlotkeeperStore defaultStore() {
  return SlotkeeperStore(processEnvironment(), systemNow, isProcessAliveSince);
}

// Scans once, renders the panel content with the store's clock, and writes it as one encoded line.
std::expected<void, PluginFailure> snapshot(const std::optional<std::string>& directory, int outputFd) {
  const SlotkeeperStore store = defaultStore();
  auto scanned = store.scan(directory);
  if (!scanned) return std::unexpected(storeFailure(scanned.error()));
  auto text = plugins::encodeMessageLine(buildSlotPanelContent(*scanned, store.now()));
  if (!text) return std::unexpected(PluginFailure::fromRuntime(text.error()));
  if (auto w = writeAllBytes(outputFd, *text); !w) return std::unexpected(PluginFailure::fromErrno(w.error()));
  return {};
}

std::expected<void, PluginFailure> serve(int inputFd, int outputFd) {
  const SlotkeeperStore store = defaultStore();
  SlotkeeperPluginEngine engine(store);
  // Answers that cannot be written are replaced by an internal-error answer carrying the generic
  // message.
  SlotkeeperServer server(engine, store, plugins::UnwritableAnswer{plugins::kInternalErrorCode, kGenericFailureMessage});
  return server.serve(inputFd, outputFd);
}

}  // namespace

// "--self-test" is accepted only when it is the sole argument, and "--snapshot" only with at most
// one directory. Anything else is a usage failure, including "--self-test" followed by more
// arguments. The empty case is handled first, so arguments[0] is never read on an empty list.
int runSlotkeeperMain(const std::vector<std::string>& arguments, int inputFd, int outputFd, int errorFd) {
  std::expected<void, PluginFailure> outcome;
  if (arguments.empty()) {
    outcome = serve(inputFd, outputFd);
  } else if (arguments.size() == 1 && arguments[0] == "--self-test") {
    outcome = SlotkeeperSelfTests::run(outputFd);
  } else if (arguments[0] == "--snapshot" && arguments.size() <= 2) {
    outcome = snapshot(arguments.size() == 2 ? std::optional(arguments[1]) : std::nullopt, outputFd);
  } else {
    outcome = std::unexpected(
        PluginFailure::withMessage(plugins::PluginMainError{kExecutableName}.userFacingDescription()));
  }
  if (outcome) return 0;
  plugins::reportPluginFailure(errorFd, kExecutableName, outcome.error(), kGenericFailureMessage);
  return 1;
}

}  // namespace orvex::slotkeeper
