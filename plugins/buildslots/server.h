// slotkeeper's line server: the kit's framing with the request dispatch
// built in, and every output line written whole under one lock, because the
// queue watcher writes notifications from its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json/value.h"
#include "plugins/buildslots/engine.h"
#include "plugins/buildslots/queue_watcher.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::slotkeeper {

class SlotkeeperServer {
 public:
  // `unwritable`: what is answered in place of an answer that cannot be written.
  SlotkeeperServer(SlotkeeperPluginEngine& engine, const SlotkeeperStore& store, plugins::UnwritableAnswer unwritable)
      : engine_(engine), store_(store), unwritable_(std::move(unwritable)) {}
  ~SlotkeeperServer();  // stops the watcher before anything it uses goes

  // Serves until end of input; fails with the first error.
  std::expected<void, plugins::PluginFailure> serve(int input, int output);

 private:
  std::expected<void, plugins::PluginFailure> startWatcher(int output);
  std::expected<void, plugins::PluginFailure> handleLine(std::string_view line, int output);
  std::expected<void, plugins::PluginFailure> writeMessage(const json::Value& message, int output);
  void notifyPanelInvalidated(int output);

  SlotkeeperPluginEngine& engine_;
  const SlotkeeperStore& store_;
  const plugins::UnwritableAnswer unwritable_;
  std::mutex writeLock_;
  std::mutex sequenceLock_;
  std::uint64_t sequence_ = 0;
  std::unique_ptr<QueueWatcher> watcher_;
};

}  // namespace orvex::slotkeeper
