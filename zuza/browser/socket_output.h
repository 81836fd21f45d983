// Writing answers to a client socket: whole writes, a buffered writer for
// streamed pages, and the two escapings the pages and headers use.
//
// Thread-safety: a PageWriter belongs to one connection's thread; the free
// functions are as thread-safe as the socket they write to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::zuza::browser {

// Writes all of `bytes`, repeating partial and interrupted writes, without
// raising SIGPIPE. False on any failure, a zero-byte write or a send that
// stalled past the socket's send time limit.
bool writeAllToSocket(int fd, std::string_view bytes);

// Collects small fragments and sends them in large writes, so a page of
// thousands of rows costs few system calls; the bytes on the wire are the
// same as writing each fragment at once. After the first failure every
// later call does nothing and ok() stays false.
class PageWriter {
 public:
  static constexpr std::size_t kBufferBytes = 16384;

  explicit PageWriter(int fd) : fd_(fd) {}
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  void write(std::string_view bytes);
  // Letters, digits, "-", ".", "/", "_" and "~" as they are; every other
  // byte as "%" and two uppercase hexadecimal digits.
  void writeUrlEncoded(std::string_view bytes);
  // "&", "<", ">", the double quote and the apostrophe as entities.
  void writeHtmlEscaped(std::string_view bytes);
  // Sends what is buffered (search rows are flushed as they are found).
  bool flush();
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buffer_[kBufferBytes];
};

// The URL encoding of PageWriter::writeUrlEncoded, appended to `out`.
void appendUrlEncoded(std::string& out, std::string_view bytes);

}  // namespace orvex::zuza::browser
