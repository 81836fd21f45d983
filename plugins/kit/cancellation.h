// A one-way cancellation flag with handlers, shared by reference between
// threads. Every operation may be called from any thread; handlers run
// without the lock held, so a handler may call back into the same token.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plugins/kit/runtime_error.h"

namespace orvex::plugins {

struct PluginRuntimeLimits {
  static constexpr std::int64_t minimumCancellationHandlerCount = 1;
  // cancel() runs every handler on the caller's thread; this bounds that work.
  static constexpr std::int64_t maximumCancellationHandlerCount = 1024;
};

struct PluginCancellationRegistration {
  enum class Kind { Registered, InvokedImmediately, CapacityExceeded };
  Kind kind = Kind::CapacityExceeded;
  std::string id;  // Registered only: the handler's UUID
  bool operator==(const PluginCancellationRegistration&) const = default;
};

class PluginCancellationToken {
 public:
  using Handler = std::function<void()>;

  static std::expected<std::shared_ptr<PluginCancellationToken>, OrvexPluginRuntimeError> create(
      std::int64_t maximumHandlerCount);

  PluginCancellationToken(const PluginCancellationToken&) = delete;
  PluginCancellationToken& operator=(const PluginCancellationToken&) = delete;

  std::int64_t maximumHandlerCount() const { return maximumHandlerCount_; }
  bool isCancelled() const;
  std::int64_t registeredHandlerCount() const;
  PluginCancellationRegistration registerHandler(Handler handler);
  void removeHandler(const std::string& id);
  bool cancel();

 private:
  static std::expected<PluginCancellationToken*, OrvexPluginRuntimeError> make(
      std::int64_t maximumHandlerCount);
  explicit PluginCancellationToken(std::int64_t maximumHandlerCount)
      : maximumHandlerCount_(maximumHandlerCount) {}

  const std::int64_t maximumHandlerCount_;
  mutable std::mutex lock_;
  bool cancelled_ = false;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace orvex::plugins
