#include "common/line_buffer.h"

#include <cstring>

namespace orvex {

void LineBuffer::append(std::string_view bytes) {
  // The lines already taken leave the front before the buffer grows, so it
  // never holds more than the bytes not taken and one read.
  if (start_ > 0) {
    bytes_.erase(0, start_);
    searched_ -= start_;
    if (lineFeed_) *lineFeed_ -= start_;
    start_ = 0;
  }
  bytes_.append(bytes);
  if (!lineFeed_) searchOn();
}

std::string LineBuffer::takeLine() {
  const std::size_t end = *lineFeed_;
  std::string line = bytes_.substr(start_, end - start_);
  start_ = end + 1;
  lineFeed_.reset();
  if (start_ == bytes_.size()) {
    bytes_.clear();  // keeps its capacity
    start_ = 0;
  }
  searched_ = start_;
  searchOn();
  return line;
}

std::optional<std::string> LineBuffer::take() {
  if (!hasLine()) return std::nullopt;
  return takeLine();
}

std::string LineBuffer::takeRest() {
  std::string rest = bytes_.substr(start_);
  bytes_.clear();
  start_ = searched_ = 0;
  lineFeed_.reset();
  return rest;
}

void LineBuffer::searchOn() {
  if (searched_ >= bytes_.size()) return;
  const std::size_t count = bytes_.size() - searched_;
  const void* found = std::memchr(bytes_.data() + searched_, '\n', count);
  if (found == nullptr) {
    searchedBytes_ += count;
    searched_ = bytes_.size();
    return;
  }
  const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data());
  searchedBytes_ += at + 1 - searched_;
  searched_ = at + 1;
  lineFeed_ = at;
}

}  // namespace orvex
