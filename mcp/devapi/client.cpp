#include "mcp/devapi/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "common/posix/clock.h"
#include "common/posix/retrying_calls.h"
#include "common/utf8.h"
#include "mcp/devapi/discovery.h"
#include "mcp/devapi/text_screens.h"
#include "mcp/devapi/wire_json.h"

namespace orvex::mcp {
namespace {

using Error = OrvexDeveloperAPIClientError;

constexpr int kReceiveWaitSlackMs = 100;

json::Value capabilityList(const std::vector<std::string>& capabilities) {
  json::Array list;
  for (const std::string& c : capabilities) list.push_back(json::Value::string(c));
  return json::Value::array(std::move(list));
}

// Connects within `timeoutMs`: a listener whose backlog is full would
// otherwise block the connect for as long as it does not accept.
std::expected<void, Error> connectWithin(int fd, const std::string& path, int timeoutMs) {
  timeval limit{timeoutMs / 1000, static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  address.sun_path[path.size()] = '\0';
  if (connectRetry(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    return std::unexpected(Error::system("connect", e));
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return {};
}

// The decoded code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

int hostTimeoutMs() {
  const char* text = std::getenv(kHostTimeoutVariable);
  if (text == nullptr) return kDefaultHostTimeoutMs;
  int value = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value < 1 ||
      value > kMaxHostTimeoutMs) {
    return kDefaultHostTimeoutMs;
  }
  return value;
}

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = codePointAt(text, begin);
    if (!isWhitespaceOrNewline(cp)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = codePointAt(text, i);
    i += len;
    if (!isWhitespaceOrNewline(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::expected<std::string, Error> readTokenFile(const std::string& path) {
  auto content = readSmallFile(path, kMaxTokenFileBytes);
  if (!content) {
    char buffer[256];
    // readSmallFile refuses anything but a regular file with EINVAL.
    const char* reason = content.error() == EINVAL ? "not a regular file"
                                                   : ::strerror_r(content.error(), buffer, sizeof buffer);
    return std::unexpected(
        Error::platform("The token file " + path + " could not be read: " + reason));
  }
  if (!isValidUtf8(*content)) {
    return std::unexpected(Error::platform("The token file " + path + " is not UTF-8 text."));
  }
  return trimWhitespace(*content);
}

OrvexDeveloperAPIClient::Result OrvexDeveloperAPIClient::connectDeveloperAPI(
    const std::vector<std::string>& capabilities) {
  auto instance = discoverDeveloperAPIInstance();
  if (!instance) return std::unexpected(instance.error());
  return open(instance->socketPath, std::nullopt, instance->tokenPath, capabilities);
}

OrvexDeveloperAPIClient::Result OrvexDeveloperAPIClient::connectDeveloperAPI(
    const std::string& socketPath, const std::string& token,
    const std::vector<std::string>& capabilities) {
  return open(socketPath, token, std::string(), capabilities);
}

OrvexDeveloperAPIClient::Result OrvexDeveloperAPIClient::open(
    const std::string& socketPath, std::optional<std::string> token, const std::string& tokenPath,
    const std::vector<std::string>& capabilities) {
  if (!isUsableSocketPath(socketPath)) {
    return std::unexpected(Error::invalidMetadata(kInvalidSocketPath));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(Error::system("socket", errno));
  const int timeoutMs = hostTimeoutMs();
  if (auto connected = connectWithin(fd.get(), socketPath, timeoutMs); !connected) {
    return std::unexpected(connected.error());
  }
  // The credentials of the process that listens: a token must never reach
  // another user's process, so this comes before the token is even read.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::unexpected(Error::system("getpeereid", errno));
  }
  if (peer.uid != ::geteuid()) {
    return std::unexpected(Error::invalidMetadata(kPeerOwnedByOtherUser));
  }
  if (!token) {
    auto fromFile = readTokenFile(tokenPath);
    if (!fromFile) return std::unexpected(fromFile.error());
    token = std::move(*fromFile);
  }
  std::unique_ptr<OrvexDeveloperAPIClient> client(
      new OrvexDeveloperAPIClient(std::move(fd), timeoutMs));
  json::Value hello = json::Value::object();
  hello.set("token", json::Value::string(std::move(*token)));
  hello.set("capabilities", capabilityList(capabilities));
  if (auto answered = client->callDeveloperAPI("api/hello", std::move(hello)); !answered) {
    return std::unexpected(answered.error());
  }
  return client;
}

std::expected<void, Error> OrvexDeveloperAPIClient::waitFor(short events, const char* operation,
                                                            std::int64_t deadlineMs) {
  if (deadlineMs - monotonicMs() <= 0) return std::unexpected(Error::system(operation, ETIMEDOUT));
  pollfd p{descriptor_.get(), events, 0};
  const int ready = pollUntil(&p, 1, deadlineMs);
  if (ready > 0) return {};
  return std::unexpected(Error::system(operation, ready < 0 ? errno : ETIMEDOUT));
}

std::expected<void, Error> OrvexDeveloperAPIClient::boundReceiveWait(int waitMs) {
  // The usual wait is the whole time-out, already in place; only a call
  // whose answer comes in pieces needs a shorter one. A wait within
  // kReceiveWaitSlackMs of the whole time-out keeps it, overshooting the
  // call's deadline by at most that much and sparing a system call.
  const int wanted = waitMs >= timeoutMs_ - kReceiveWaitSlackMs ? timeoutMs_ : waitMs;
  if (wanted == receiveWaitMs_) return {};
  timeval limit{wanted / 1000, static_cast<suseconds_t>((wanted % 1000) * 1000)};
  if (::setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(Error::system("read", errno));
  }
  receiveWaitMs_ = wanted;
  return {};
}

std::expected<void, Error> OrvexDeveloperAPIClient::sendRecord(std::string_view record,
                                                               std::int64_t deadlineMs) {
  // Try first and wait only when the socket is full: most records fit the
  // socket buffer at once.
  while (!record.empty()) {
    const ssize_t n = sendRetry(descriptor_.get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::system("write", errno));
      if (auto ready = waitFor(POLLOUT, "write", deadlineMs); !ready) return ready;
      continue;
    }
    if (n == 0) return std::unexpected(Error::system("write", EPIPE));
    record.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, Error> OrvexDeveloperAPIClient::nextRecord(std::int64_t deadlineMs,
                                                                      bool& lateReceiveTaken) {
  for (;;) {
    while (auto line = lines_.take()) {
      std::string record = std::move(*line);
      if (!record.empty() && record.back() == '\r') record.pop_back();
      if (record.empty()) continue;
      if (record.size() > kMaxRecordBytes) return std::unexpected(Error::recordTooLarge());
      return record;
    }
    // A blocking receive bounded by the socket's receive time-out: one
    // system call per wait, where poll and a read would take two. A busy
    // machine may spend the whole time-out before the receive; a reply
    // already waiting is then still taken, by one receive that does not wait.
    int flags = 0;
    const std::int64_t left = deadlineMs - monotonicMs();
    if (left <= 0) {
      if (lateReceiveTaken) return std::unexpected(Error::system("read", ETIMEDOUT));
      lateReceiveTaken = true;
      flags = MSG_DONTWAIT;
    } else if (auto bounded = boundReceiveWait(static_cast<int>(left)); !bounded) {
      return std::unexpected(bounded.error());
    }
    char chunk[kReadChunkBytes];
    const ssize_t n = recvRetry(descriptor_.get(), chunk, sizeof chunk, flags);
    if (n == 0) return std::unexpected(Error::unexpectedEOF());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the wait ran out: checked above
      return std::unexpected(Error::system("read", errno));
    }
    lines_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    // A record still without its line feed is refused as soon as it outgrows
    // the bound, so the buffer never holds more than the bound plus one read.
    if (!lines_.hasLine() && lines_.size() > kMaxRecordBytes) return std::unexpected(Error::recordTooLarge());
  }
}

std::expected<json::Value, Error> OrvexDeveloperAPIClient::callDeveloperAPI(
    std::string_view method, json::Value params) {
  const std::int64_t id = nextID_++;
  json::Value request = json::Value::object();
  request.set("id", json::Value::integer(id));
  request.set("jsonrpc", json::Value::string("2.0"));
  request.set("method", json::Value::string(std::string(method)));
  request.set("params", std::move(params));
  std::string record = compactJson(request);
  if (record.size() > kMaxRecordBytes) return std::unexpected(Error::recordTooLarge());
  record.push_back('\n');

  const std::int64_t deadline = monotonicMs() + timeoutMs_;
  auto fail = [&](Error error) -> std::expected<json::Value, Error> {
    if (error.errorCase() == Error::Case::system && error.errorNumber() == ETIMEDOUT) {
      abandonedThrough_ = id;
    }
    return std::unexpected(std::move(error));
  };
  if (auto sent = sendRecord(record, deadline); !sent) return fail(sent.error());

  bool lateReceiveTaken = false;
  for (;;) {
    auto text = nextRecord(deadline, lateReceiveTaken);
    if (!text) return fail(text.error());
    auto parsed = parseStructuredJson(*text);
    if (!parsed) return std::unexpected(Error::platform(jsonReaderMessage(parsed.error())));
    if (parsed->kind() != json::Value::Kind::Object) {
      return std::unexpected(Error::invalidResponse(kRecordNotObject));
    }
    const json::Value* idValue = parsed->find("id");
    // Request ids start at 1, so 0 stands for "no usable id".
    const std::int64_t responseId = idValue != nullptr ? wholeNumber(*idValue).value_or(0) : 0;
    if (responseId == id) {
      const json::Value* error = parsed->find("error");
      if (error != nullptr && error->kind() == json::Value::Kind::Object) {
        const json::Value* code = error->find("code");
        const json::Value* message = error->find("message");
        const json::Value* data = error->find("data");
        const std::optional<std::int64_t> codeNumber =
            code != nullptr ? wholeNumber(*code) : std::nullopt;
        return std::unexpected(Error::remote(
            codeNumber.value_or(-32603),
            message != nullptr && message->kind() == json::Value::Kind::String
                ? message->asString()
                : "Unknown error",
            data != nullptr ? std::optional<json::Value>(*data) : std::nullopt));
      }
      const json::Value* result = parsed->find("result");
      if (result == nullptr) return std::unexpected(Error::invalidResponse(kMissingResultOrError));
      return *result;
    }
    // A server notification or request, or the late answer to a request
    // this connection gave up on.
    if (parsed->find("method") != nullptr) continue;
    if (responseId > 0 && responseId <= abandonedThrough_) continue;
    return std::unexpected(Error::invalidResponse(kResponseIdMismatch));
  }
}

}  // namespace orvex::mcp
