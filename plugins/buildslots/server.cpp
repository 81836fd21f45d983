/*
 * Runs slotkeeper's line protocol: each input line is decoded and handed to the engine, as a
 * request when it has a string method and as a host response otherwise, and every answer is
 * written in order. Before reading, serve prepares the queue and starts a watcher whose callback
 * sends plugin/panelInvalidated notifications from the watcher's own thread. writeMessage takes
 * writeLock_ around each write so those lines never interleave with answers, and notification
 * sequence numbers are taken under their own lock.
 */
#include "plugins/buildslots/server.h"

#include <limits>
#include <string>

#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"
#include "plugins/kit/line_server.h"

namespace orvex::slotkeeper {

namespace {

using plugins::PluginFailure;
// The same limit bounds both line reading and request decoding.
constexpr std::size_t kMaximumInputLineBytes = plugins::PluginNDJSONServer::defaultMaximumInputLineBytes;

}  // namespace

// Resetting the watcher in the body stops and joins its thread before any member is destroyed; its
// callback captures this and uses writeLock_ and sequenceLock_.
SlotkeeperServer::~SlotkeeperServer() { watcher_.reset(); }

std::expected<void, PluginFailure> SlotkeeperServer::writeMessage(const json::Value& message, int output) {
  // Encoding happens outside the lock, so only the write is serialized.
  auto line = plugins::encodeAnswerLine(message, unwritable_);
  if (!line) return std::unexpected(PluginFailure::fromRuntime(line.error()));
  std::lock_guard guard(writeLock_);
  if (auto written = writeAllBytes(output, line->text); !written) {
    return std::unexpected(PluginFailure::fromErrno(written.error()));
  }
  return {};
}

void SlotkeeperServer::notifyPanelInvalidated(int output) {
  std::uint64_t number = 0;
  {
    std::lock_guard guard(sequenceLock_);
    // Wraps from the maximum to 1, so 0 is never sent as a sequence number.
    sequence_ = sequence_ == std::numeric_limits<std::uint64_t>::max() ? 1 : sequence_ + 1;
    number = sequence_;
  }
  const json::Value params = json::Value::object({{"panel", json::Value::string(kPanelID)},
                                                  {"topic", json::Value::string("builds.changed")},
                                                  {"sequence", json::Value::uinteger(number)}});
  // A notification that cannot be written is dropped; the next change sends another.
  (void)writeMessage(json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                                          {"method", json::Value::string("plugin/panelInvalidated")},
                                          {"params", params}}),
                     output);
}

// A failed prepareQueue aborts serve, because it creates the requests directory and the generation
// file the watcher follows. A watcher that fails to start is simply dropped, and serving continues
// without notifications.
std::expected<void, PluginFailure> SlotkeeperServer::startWatcher(int output) {
  if (auto prepared = store_.prepareQueue(); !prepared) {
    return std::unexpected(storeFailure(prepared.error()));
  }
  auto watcher = std::make_unique<QueueWatcher>(store_.resolveQueueRoot(),
                                                [this, output] { notifyPanelInvalidated(output); });
  if (watcher->start()) watcher_ = std::move(watcher);
  return {};
}

// A line that cannot be decoded ends serving with that failure; no answer is written for it.
std::expected<void, PluginFailure> SlotkeeperServer::handleLine(std::string_view line, int output) {
  auto message = plugins::decodeRequestLine(line, kMaximumInputLineBytes);
  if (!message) return std::unexpected(plugins::toPluginFailure(message.error()));
  const json::Value* method = plugins::memberOfKind(*message, "method", json::Value::Kind::String);
  const auto answers = method != nullptr ? engine_.handleRequest(*message, method->asString())
                                         : engine_.handleHostResponse(*message);
  // The first failed write stops the remaining answers and is returned.
  for (const auto& answer : answers) {
    if (auto written = writeMessage(answer, output); !written) return written;
  }
  return {};
}

std::expected<void, PluginFailure> SlotkeeperServer::serve(int input, int output) {
  if (auto started = startWatcher(output); !started) return started;
  std::expected<void, PluginFailure> failure;
  // forEachInputLine only learns continue or stop from the callback, so the failure is kept
  // outside it; returning false stops reading at the first failed line.
  auto read = plugins::forEachInputLine(kMaximumInputLineBytes, input, [&](std::string_view line) {
    failure = handleLine(line, output);
    return failure.has_value();
  });
  // A read error is reported ahead of any line failure.
  if (!read) return std::unexpected(plugins::toPluginFailure(read.error()));
  return failure;
}

}  // namespace orvex::slotkeeper
