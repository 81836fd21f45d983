/*
 * Answers one accepted connection. It reads the request head within a size and time limit,
 * classifies it with parseRequest, and refuses bad methods, foreign hosts and unrooted paths. It
 * records the time of activity in the shared context, then dispatches to answerBrowser for
 * "/__orvex/..." or to answerRaw for anything else. Both paths resolve the request against the
 * root, apply the hidden-segment and protected-path rules, and redirect directory URLs so they end
 * in "/". The final step is either writeDirectoryPage or deliverFile. The handler owns the socket
 * and closes it on every return.
 */
#include "zuza/browser/request_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/posix/retrying_calls.h"
#include "zuza/browser/content_type.h"
#include "zuza/browser/directory_page.h"
#include "zuza/browser/http_request.h"
#include "zuza/browser/protected_path.h"
#include "zuza/browser/request_path.h"
#include "zuza/browser/responses.h"
#include "zuza/browser/served_open.h"
#include "zuza/browser/socket_output.h"
#include "zuza/core/fd.h"

namespace orvex::zuza::browser {
namespace {

// Query values that are only compared with "1" are read within this many bytes.
constexpr std::size_t kFlagValueCapacity = 8;
// Redirect locations: "/__orvex" + a path of kMaxPathBytes + "/" + slack, and
// a path of kMaxPathBytes + "/" + slack.
constexpr std::size_t kMaxBrowserLocation = 4106;
// The two limits differ by 8, the length of the "/__orvex" prefix that only browser locations
// carry.
constexpr std::size_t kMaxRawLocation = 4098;
// A file body is streamed in chunks of this size, never held whole.
constexpr std::size_t kTransferChunkBytes = 65536;

// Only Forbidden maps to 403; every other path error becomes 404.
HttpStatus statusOf(PathError error) {
  return error == PathError::Forbidden ? HttpStatus::Forbidden : HttpStatus::NotFound;
}

// Only the exact decoded value "1" counts as set. A value such as "true", a bad escape or a value
// longer than 8 bytes leaves the flag off.
bool flagSet(std::string_view query, std::string_view key) {
  auto value = queryParam(query, key, kFlagValueCapacity);
  return value && *value == "1";
}

// Reads until the head's blank line, within the buffer and the time limit.
// Returns the head's length, or 0 when the connection is to be closed
// without an answer.
std::size_t readRequestHead(int fd, char* buffer, std::size_t capacity, int limitMs) {
  // A single deadline covers the whole head, so a client sending a byte at a time cannot extend
  // the wait past the limit.
  const std::int64_t deadline = monotonicMs() + limitMs;
  std::size_t used = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (pollUntil(&p, 1, deadline) <= 0) return 0;
    ssize_t n = recvRetry(fd, buffer + used, capacity - used, 0);
    if (n < 0) {
      // A spurious wakeup goes back to poll, still bounded by the same deadline.
      if (errno == EAGAIN) continue;
      return 0;
    }
    if (n == 0) return 0;
    // The terminator may straddle the previous read.
    std::size_t from = used >= 3 ? used - 3 : 0;
    used += static_cast<std::size_t>(n);
    auto end = findHeadEnd(std::string_view(buffer + from, used - from));
    if (end) return from + *end;
    // A full buffer with no blank line means the head is too long, and the connection is closed.
    if (used == capacity) return 0;
  }
}

// A location longer than its limit is answered with 404 instead of a redirect.
void redirectBounded(int fd, const std::string& location, std::size_t limit, bool headOnly) {
  if (location.size() > limit) {
    writeErrorResponse(fd, HttpStatus::NotFound, headOnly);
    return;
  }
  writeRedirect(fd, location);
}

// Sends a regular file: the header with the length of the file as opened,
// then exactly that many bytes (fewer only if the file shrank). The file is
// opened beneath the root without following any link, so a link swapped in
// after the path was checked is refused rather than followed.
void deliverFile(const ServeContext& context, int fd, std::string_view relative, const std::string& real,
                 bool download, bool headOnly) {
  if (real.size() >= kMaxPathBytes) {
    writeErrorResponse(fd, HttpStatus::NotFound, headOnly);
    return;
  }
  UniqueFd file = openServed(context, relative, real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeErrorResponse(fd, HttpStatus::NotFound, headOnly);
    return;
  }
  // The length comes from the descriptor that was opened, so the header matches the file that will
  // actually be read.
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A HEAD request stops after the header, as does a failed header write.
  if (!writeAllToSocket(fd, fileResponseHeader(contentTypeFor(real), size, download)) || headOnly) {
    return;
  }
  char chunk[kTransferChunkBytes];
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = left < kTransferChunkBytes ? static_cast<std::size_t>(left) : kTransferChunkBytes;
    ssize_t n = readRetry(file.get(), chunk, want);
    // On end of file or a read error the body ends early, shorter than the announced length, and
    // the connection then closes.
    if (n <= 0) return;
    if (!writeAllToSocket(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

// A segment counts as hidden when it starts with "." and has at least two characters. For example,
// "docs/.git/x" is hidden, while "." alone is not.
bool hasHiddenSegment(std::string_view relative) {
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view segment = relative.substr(0, slash);
    if (segment.size() >= 2 && segment.front() == '.') return true;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return false;
}

// In browser mode, regular files are sent to their raw URL and directories get the listing page.
void answerBrowser(const ServeContext& context, int fd, const ParsedRequest& request) {
  const bool hidden = flagSet(request.query, "hidden");
  auto resolved = resolveRequestPath(context.root, request.path);
  if (!resolved) {
    writeErrorResponse(fd, statusOf(resolved.error()), request.head);
    return;
  }
  // Hidden segments give 404, not 403, unless the query has hidden=1.
  if (!hidden && hasHiddenSegment(resolved->relative)) {
    writeErrorResponse(fd, HttpStatus::NotFound, request.head);
    return;
  }
  if (resolved->kind == FileKind::Regular) {
    if (isProtectedTarget(context.root, resolved->relative, resolved->real)) {
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    }
    // The file is served through the raw path "/" plus the URL-encoded relative path, after the
    // protected check has passed.
    std::string location = "/";
    appendUrlEncoded(location, resolved->relative);
    writeRedirect(fd, location);
    return;
  }
  if (resolved->kind != FileKind::Directory) {
    writeErrorResponse(fd, HttpStatus::NotFound, request.head);
    return;
  }
  // Example: "/__orvex/docs" arrives with path "/docs" and is redirected to "/__orvex/docs/".
  if (!request.path.ends_with('/')) {
    std::string location = "/__orvex";
    location.append(request.path);
    location.push_back('/');
    redirectBounded(fd, location, kMaxBrowserLocation, request.head);
    return;
  }
  DirectoryPageRequest page{resolved->relative, resolved->real, hidden, request.query, request.head};
  writeDirectoryPage(context, fd, page);
}

void answerRaw(const ServeContext& context, int fd, const ParsedRequest& request) {
  const bool download = flagSet(request.query, "download");
  auto resolved = resolveRequestPath(context.root, request.path);
  if (!resolved) {
    writeErrorResponse(fd, statusOf(resolved.error()), request.head);
    return;
  }
  if (resolved->kind == FileKind::Directory) {
    const bool slash = request.path.ends_with('/');
    // In browse mode every directory goes to the browser, for example "/docs" becomes
    // "/__orvex/docs/", and index.html is never served.
    if (context.browseMode) {
      std::string location = "/__orvex";
      location.append(request.path);
      if (!slash) location.push_back('/');
      redirectBounded(fd, location, kMaxBrowserLocation, request.head);
      return;
    }
    // Outside browse mode, "/docs" is redirected to "/docs/" so that relative links in index.html
    // resolve inside the directory.
    if (!slash) {
      std::string location(request.path);
      location.push_back('/');
      redirectBounded(fd, location, kMaxRawLocation, request.head);
      return;
    }
    // index.html is canonicalised so that links are followed, then must lie within the root or be
    // an external mount target. It must also be a regular file and not protected before it is
    // delivered.
    auto joined = joinPath(resolved->real, "index.html");
    auto index = joined ? canonicalPath(*joined) : std::nullopt;
    if (!index) {
      writeErrorResponse(fd, HttpStatus::NotFound, request.head);
      return;
    }
    if (!isWithinRoot(*index, context.root) &&
        !isExternalMountTarget(context.root, resolved->relative, *index)) {
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    }
    auto status = statPath(*index);
    if (!status || status->kind != FileKind::Regular) {
      writeErrorResponse(fd, HttpStatus::NotFound, request.head);
      return;
    }
    if (isProtectedTarget(context.root, resolved->relative, *index)) {
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    }
    deliverFile(context, fd, resolved->relative, *index, download, request.head);
    return;
  }
  if (resolved->kind == FileKind::Regular) {
    if (isProtectedTarget(context.root, resolved->relative, resolved->real)) {
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    }
    deliverFile(context, fd, resolved->relative, resolved->real, download, request.head);
    return;
  }
  // Anything that is neither a file nor a directory gives 404.
  writeErrorResponse(fd, HttpStatus::NotFound, request.head);
}

}  // namespace

// The descriptor is adopted by `connection`, which closes it on every return.
void handleHttpRequest(ServeContext& context, int fd) {
  UniqueFd connection(fd);
  if (context.sendStallLimitMs > 0) {
    // Example: 2500 ms becomes {2 s, 500000 us}. Zero or a negative limit leaves the default send
    // timeout in place.
    timeval limit{context.sendStallLimitMs / 1000, (context.sendStallLimitMs % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  char buffer[kRequestHeadCapacity];
  std::size_t length = readRequestHead(fd, buffer, sizeof buffer, context.headReadLimitMs);
  // A failed or over-long read closes the connection without an answer.
  if (length == 0) return;
  ParsedRequest request = parseRequest(std::string_view(buffer, length));
  switch (request.kind) {
    // These two kinds always get a response body.
    case RequestKind::BadRequest:
      writeErrorResponse(fd, HttpStatus::BadRequest, false);
      return;
    case RequestKind::MethodNotAllowed:
      writeErrorResponse(fd, HttpStatus::MethodNotAllowed, false);
      return;
    case RequestKind::ForeignHost:
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    default:
      break;
  }
  // Only requests that pass the method and host checks update the activity time. It is stored with
  // release ordering because it lives in the shared context.
  context.lastActivityMs.store(monotonicMs(), std::memory_order_release);
  switch (request.kind) {
    case RequestKind::NotRootedPath:
      writeErrorResponse(fd, HttpStatus::Forbidden, request.head);
      return;
    case RequestKind::BrowserRedirect:
      writeRedirect(fd, "/__orvex/");
      return;
    case RequestKind::Browser:
      answerBrowser(context, fd, request);
      return;
    // Raw is the only kind left to reach this branch.
    default:
      answerRaw(context, fd, request);
      return;
  }
}

}  // namespace orvex::zuza::browser
