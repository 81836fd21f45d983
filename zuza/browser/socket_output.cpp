/*
 * Sends bytes to a client socket: writeAllToSocket repeats sends until everything is gone,
 * PageWriter gathers fragments in its fixed buffer and hands them to writeAllToSocket when full or
 * flushed, and the escaping writers split their input at bytes that need replacing, so plain runs
 * go out as single slices.
 */
#include "zuza/browser/socket_output.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/posix/retrying_calls.h"

namespace orvex::zuza::browser {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The slash is kept along with the unreserved characters, so path separators stay readable.
bool keepsUrlByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

std::string_view htmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
  }
}

}  // namespace

bool writeAllToSocket(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = sendRetry(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return false;  // includes EAGAIN: the send time limit has passed
    // A send of zero bytes makes no progress, so it ends the loop instead of repeating.
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PageWriter::write(std::string_view bytes) {
  if (!ok_) return;
  // Buffered bytes are sent first to keep the order; a fragment larger than the whole buffer, say
  // 20000 bytes, then goes straight to the socket.
  if (used_ + bytes.size() > kBufferBytes) {
    if (!flush()) return;
    if (bytes.size() > kBufferBytes) {
      ok_ = writeAllToSocket(fd_, bytes);
      return;
    }
  }
  std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void PageWriter::writeUrlEncoded(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (keepsUrlByte(c)) continue;
    write(bytes.substr(start, i - start));
    // The high and low nibbles index the digit table: a space, 0x20, becomes "%20".
    const char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
    write(std::string_view(escaped, 3));
    start = i + 1;
  }
  write(bytes.substr(start));
}

void PageWriter::writeHtmlEscaped(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string_view entity = htmlEntity(bytes[i]);
    if (entity.empty()) continue;
    write(bytes.substr(start, i - start));
    write(entity);
    start = i + 1;
  }
  write(bytes.substr(start));
}

bool PageWriter::flush() {
  if (!ok_) return false;
  if (used_ > 0) {
    ok_ = writeAllToSocket(fd_, std::string_view(buffer_, used_));
    // Cleared even after a failure; ok_ is then false, so nothing is sent again.
    used_ = 0;
  }
  return ok_;
}

void appendUrlEncoded(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (keepsUrlByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

}  // namespace orvex::zuza::browser
