/*
 * Implements the cancellation token. A factory checks the handler capacity, every change of state
 * happens under one mutex, and handlers run only after that mutex is released. registerHandler
 * does one of three things: it stores the handler under a fresh UUID, refuses it when the token is
 * full, or, once the token is cancelled, runs it at once on the caller's thread. cancel sets the
 * flag a single time and runs the handlers stored at that moment, so each stored handler runs at
 * most once. removeHandler drops a stored handler without running it.
 */
#include "plugins/kit/cancellation.h"

#include <memory>
#include <vector>

#include "plugins/kit/random_uuid.h"

namespace orvex::plugins {

std::expected<PluginCancellationToken*, OrvexPluginRuntimeError> PluginCancellationToken::make(
    std::int64_t maximumHandlerCount) {
  // The accepted range is 1 to 1024 inclusive; 0, negatives and 1025 fail with invalidCapacity,
  // which carries the field name and both bounds.
  if (maximumHandlerCount < PluginRuntimeLimits::minimumCancellationHandlerCount ||
      maximumHandlerCount > PluginRuntimeLimits::maximumCancellationHandlerCount) {
    return std::unexpected(OrvexPluginRuntimeError::invalidCapacity(
        "PluginCancellationToken.maximumHandlerCount", maximumHandlerCount,
        PluginRuntimeLimits::minimumCancellationHandlerCount,
        PluginRuntimeLimits::maximumCancellationHandlerCount));
  }
  // make returns a raw pointer because the constructor is private; create puts it into a
  // shared_ptr on the next step.
  return new PluginCancellationToken(maximumHandlerCount);
}

std::expected<std::shared_ptr<PluginCancellationToken>, OrvexPluginRuntimeError>
PluginCancellationToken::create(std::int64_t maximumHandlerCount) {
  auto made = make(maximumHandlerCount);
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<PluginCancellationToken>(*made);
}

bool PluginCancellationToken::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

std::int64_t PluginCancellationToken::registeredHandlerCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(handlers_.size());
}

// Only the decision is made under the lock. In the cancelled case the handler is run after the
// guard's scope ends, so a handler that calls back into this token does not lock the same
// non-recursive mutex twice.
PluginCancellationRegistration PluginCancellationToken::registerHandler(Handler handler) {
  PluginCancellationRegistration outcome;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) {
      outcome.kind = PluginCancellationRegistration::Kind::InvokedImmediately;
    } else if (static_cast<std::int64_t>(handlers_.size()) >= maximumHandlerCount_) {
      outcome.kind = PluginCancellationRegistration::Kind::CapacityExceeded;
    } else {
      outcome.kind = PluginCancellationRegistration::Kind::Registered;
      outcome.id = randomUuidV4();
      handlers_.emplace(outcome.id, std::move(handler));
      return outcome;
    }
  }
  if (outcome.kind == PluginCancellationRegistration::Kind::InvokedImmediately) handler();
  return outcome;
}

void PluginCancellationToken::removeHandler(const std::string& id) {
  // This is declared before the guard, so it is destroyed after the guard unlocks; whatever the
  // removed handler captured is therefore released outside the lock.
  Handler removed;  // destroyed after the lock is released
  std::lock_guard guard(lock_);
  // An unknown id, or one whose handler cancel has already taken, is ignored.
  if (auto it = handlers_.find(id); it != handlers_.end()) {
    removed = std::move(it->second);
    handlers_.erase(it);
  }
}

bool PluginCancellationToken::cancel() {
  std::vector<Handler> toRun;
  {
    std::lock_guard guard(lock_);
    // A second cancel returns false and runs nothing.
    if (cancelled_) return false;
    cancelled_ = true;
    toRun.reserve(handlers_.size());
    // The handlers are moved out and the map is cleared while the lock is held. A registerHandler
    // that comes after this sees cancelled_ and runs its own handler at once, so it is neither
    // stored and lost nor run twice.
    for (auto& [id, handler] : handlers_) toRun.push_back(std::move(handler));
    handlers_.clear();
  }
  // The handlers run on the cancelling thread in unordered_map iteration order, which is
  // unspecified.
  for (auto& handler : toRun) handler();
  return true;
}

}  // namespace orvex::plugins
