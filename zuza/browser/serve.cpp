/*
 * Runs the serve command. It parses options, canonicalises and opens the root, binds a loopback
 * TCP listener, prints the bound port on stdout, and accepts connections until the idle timeout.
 * Each accepted socket becomes a heap Connection passed to a detached thread, which checks that
 * the peer runs as the same user and then hands the socket to handleHttpRequest. One ServeContext
 * is shared by all threads: activeConnections caps concurrent work, and lastActivityMs drives the
 * idle check. If a thread cannot start, the connection is served on the accept thread.
 */
#include "zuza/browser/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "zuza/browser/peer_owner.h"
#include "zuza/browser/request_handler.h"
#include "zuza/browser/serve_options.h"
#include "zuza/browser/serve_runner.h"
#include "zuza/browser/served_open.h"
#include "zuza/core/decimal.h"
#include "zuza/core/fd.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"

namespace orvex::zuza {
namespace browser {
namespace {

// Connections the kernel queues while the loop is busy, for example while it serves inline.
constexpr int kListenBacklog = 128;
// Each request keeps its buffers (request head, path buffers, 64 KiB
// transfer and search windows, one frame per search level) on its stack.
constexpr std::size_t kConnectionStackBytes = 16 * 1024 * 1024;
// Without an idle timeout the accept loop sleeps in poll without limit.
constexpr int kIdleCheckIntervalMs = 1000;

// Connection threads may still run while the process ends, so the shared
// state is never destroyed; this keeps it reachable for the whole process.
// Volatile, because a pointer that is only ever stored to is otherwise
// optimised away and the leak checker then reports the state as lost.
ServeContext* volatile retainedContext = nullptr;

// Passed by value or on the heap. context and active outlive every connection; fd belongs to
// whoever serves it.
struct Connection {
  ServeContext* context;
  std::atomic<int>* active;
  // The effective user of this process, the only peer user that gets an answer.
  uid_t owner;
  int fd;
};

void serveConnection(const Connection& connection) {
  UniqueFd fd(connection.fd);
  // A client running as another local user gets a closed socket, and a failed owner lookup is
  // treated the same way.
  auto peer = peerSocketOwner(fd.get());
  if (!peer || *peer != connection.owner) {
    // Another user's client: closed without a byte.
    fd.reset();
  } else {
    // Ownership of the socket moves to the handler, which closes it.
    handleHttpRequest(*connection.context, fd.release());
  }
  // Pairs with the fetch_add in acceptLoop and runs on both paths, so the slot is freed even when
  // the peer is refused.
  connection.active->fetch_sub(1, std::memory_order_acq_rel);
}

void* connectionThread(void* raw) {
  Connection* connection = static_cast<Connection*>(raw);
  serveConnection(*connection);
  // The thread owns the heap Connection that startConnection made.
  delete connection;
  return nullptr;
}

// Maps bind errno values to the shared error names for the stderr message; unknown values become
// Unexpected.
std::string_view bindErrorName(int err) {
  switch (err) {
    case EADDRINUSE: return errorName(Error::AddressInUse);
    case EADDRNOTAVAIL: return errorName(Error::AddressNotAvailable);
    case EACCES:
    case EPERM: return errorName(Error::AccessDenied);
    case ENOMEM:
    case ENOBUFS: return errorName(Error::SystemResources);
    default: return errorName(Error::Unexpected);
  }
}

std::string_view listenErrorName(int err) {
  switch (err) {
    case EADDRINUSE: return errorName(Error::AddressInUse);
    case EOPNOTSUPP: return errorName(Error::OperationNotSupported);
    default: return errorName(Error::Unexpected);
  }
}

std::string_view acceptErrorName(int err) {
  switch (err) {
    case EMFILE: return errorName(Error::ProcessFdQuotaExceeded);
    case ENFILE: return errorName(Error::SystemFdQuotaExceeded);
    case ENOMEM:
    case ENOBUFS: return errorName(Error::SystemResources);
    case EPERM: return errorName(Error::PermissionDenied);
    default: return errorName(Error::Unexpected);
  }
}

void startConnection(ServeContext& context, std::atomic<int>& active, int fd) {
  // nothrow, so that a failed allocation falls back to inline serving instead of throwing on the
  // accept thread.
  Connection* connection = new (std::nothrow) Connection{&context, &active, ::geteuid(), fd};
  if (connection == nullptr) {
    logLine(LogLevel::Warning, LogScope::ZuzaServe, "thread spawn failed (OutOfMemory); serving inline");
    // Inline serving blocks the accept loop until this request ends.
    serveConnection(Connection{&context, &active, ::geteuid(), fd});
    return;
  }
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  // Failures of the setters are ignored and the defaults apply.
  if (err == 0) {
    (void)::pthread_attr_setstacksize(&attr, kConnectionStackBytes);
    (void)::pthread_attr_setguardsize(&attr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = ::pthread_create(&thread, &attr, connectionThread, connection);
    ::pthread_attr_destroy(&attr);
  }
  if (err == 0) return;
  // EAGAIN from pthread_create means a thread or resource limit was hit.
  std::string_view name = err == EAGAIN   ? errorName(Error::SystemResources)
                          : err == ENOMEM ? errorName(Error::OutOfMemory)
                                          : errorName(Error::Unexpected);
  logLine(LogLevel::Warning, LogScope::ZuzaServe,
          "thread spawn failed (" + std::string(name) + "); serving inline");
  // The thread never started, so the Connection is still ours: it is copied and the heap one freed
  // before serving.
  Connection inlineConnection = *connection;
  delete connection;
  serveConnection(inlineConnection);
}

// The loop ends only through the idle timeout.
int acceptLoop(ServeContext& context, int listener, const ServeOptions& options, int maxConnections) {
  std::atomic<int>* active = &context.activeConnections;
  // Example: 300 s becomes 300000 ms; 0 turns the timeout off.
  const std::int64_t idleMs = static_cast<std::int64_t>(options.idleTimeoutSeconds) * 1000;
  while (true) {
    int timeout = -1;
    if (idleMs > 0) {
      std::int64_t idleFor =
          monotonicMs() - context.lastActivityMs.load(std::memory_order_acquire);
      if (idleFor >= idleMs) {
        writeStderr("serve: idle timeout after " + formatUnsigned(options.idleTimeoutSeconds) + "s\n");
        return 0;
      }
      timeout = kIdleCheckIntervalMs;
    }
    pollfd p{listener, POLLIN, 0};
    int ready = pollRetry(&p, 1, timeout);
    if (ready < 0) {
      logLine(LogLevel::Warning, LogScope::ZuzaServe,
              std::string("poll failed: ") +
                  std::string(errorName(errno == ENOMEM ? Error::SystemResources : Error::Unexpected)));
      // A failed poll is logged and the loop tries again.
      continue;
    }
    // Timed out with no connection: back to the idle check.
    if (ready == 0) continue;
    UniqueFd fd(acceptRetry(listener, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // EAGAIN comes from the non-blocking listener when the queued connection is gone, and
      // ECONNABORTED means much the same; neither is logged.
      if (errno != EAGAIN && errno != ECONNABORTED) {
        logLine(LogLevel::Warning, LogScope::ZuzaServe,
                "accept failed: " + std::string(acceptErrorName(errno)));
      }
      continue;
    }
    // fetch_add returns the count before this connection. With a maximum of 64 and 64 active it
    // returns 64, so the increment is undone and the socket closes unanswered when fd leaves
    // scope.
    if (active->fetch_add(1, std::memory_order_acq_rel) >= maxConnections) {
      active->fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    startConnection(context, *active, fd.release());
  }
}

}  // namespace

int runServe(std::span<const std::string> args, const ServeLimits& limits) {
  auto parsed = parseServeOptions(args);
  if (!parsed) {
    printInvalidArguments("serve", parsed.error());
    return 2;
  }
  const ServeOptions& options = *parsed;

  auto* context = new ServeContext();
  retainedContext = context;
  context->browseMode = options.browseMode;
  context->headReadLimitMs = limits.headReadLimitMs;
  context->sendStallLimitMs = limits.sendStallLimitMs;

  // A client that goes away must only make writes fail.
  ::signal(SIGPIPE, SIG_IGN);

  char resolved[PATH_MAX];
  // The root is resolved once, and later containment checks compare against this canonical form.
  if (::realpath(options.directory.c_str(), resolved) == nullptr) {
    writeStderr("serve: cannot open directory " + options.directory + ": " +
                std::string(errorName(errorFromErrno(errno))) + "\n");
    return 1;
  }
  context->root = resolved;
  struct stat st {};
  if (::stat(context->root.c_str(), &st) != 0) {
    writeStderr("serve: cannot stat " + context->root + ": NotFound\n");
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    writeStderr("serve: not a directory: " + context->root + "\n");
    return 1;
  }
  // Kept open in the context for the whole run.
  context->rootFd = openServedRoot(context->root);
  if (!context->rootFd.valid()) {
    writeStderr("serve: cannot open directory " + context->root + ": " +
                std::string(errorName(errorFromErrno(errno))) + "\n");
    return 1;
  }

  // Non-blocking, so a connection that vanishes between poll and accept
  // cannot stall the loop.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) {
    writeStderr("serve: socket failed: " + std::string(errorName(socketErrorFromErrno(errno))) + "\n");
    return 1;
  }
  int one = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    writeStderr("serve: bind failed: " + std::string(bindErrorName(errno)) + "\n");
    return 1;
  }
  socklen_t length = sizeof address;
  // Reads back the actual port, which differs from the option only when port 0 was requested and
  // the kernel picked one.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    writeStderr("serve: getsockname failed\n");
    return 1;
  }
  if (::listen(listener.get(), kListenBacklog) != 0) {
    writeStderr("serve: listen failed: " + std::string(listenErrorName(errno)) + "\n");
    return 1;
  }
  const std::string port = formatUnsigned(ntohs(address.sin_port));
  // A fixed line on stdout carries the port to the process that started the server; if it cannot
  // be written, the run fails.
  if (auto written = writeAll(STDOUT_FILENO, "ORVEX_ZUZA_SERVE_PORT " + port + "\n"); !written) {
    writeStderr("error: " + std::string(errorName(written.error())) + "\n");
    return 1;
  }
  logLine(LogLevel::Info, LogScope::ZuzaServe, "serving " + context->root + " on 127.0.0.1:" + port);
  // Stamped before the first accept so the idle timeout counts from start-up.
  context->lastActivityMs.store(monotonicMs(), std::memory_order_release);
  return acceptLoop(*context, listener.get(), options, limits.maxConnections);
}

}  // namespace browser

int cmdServe(std::span<const std::string> args) { return browser::runServe(args, browser::ServeLimits{}); }

}  // namespace orvex::zuza
