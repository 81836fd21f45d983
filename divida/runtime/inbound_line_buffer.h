// The bytes an agent wrote that the daemon has read but not yet taken as a
// line. The buffer remembers how far it has searched for a line feed, so
// however often it is asked whether a whole line is waiting, and however
// small the pieces a long line arrives in, each byte is searched once:
// appending searches only the new bytes (and only until the first line
// feed), and taking a line searches only what followed it. Asking is free.
//
// A line taken leaves its bytes in front of the rest until the next append,
// so a burst of short lines costs no move of the remainder per line.
//
// Thread-safety: none; it lives in its ProcessClient, on the owner thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::divida {

class InboundLineBuffer {
 public:
  // Adds bytes read from the agent.
  void append(std::string_view bytes);

  // Whether a whole line (up to a line feed) is waiting.
  bool hasLine() const { return lineFeed_.has_value(); }

  // The first whole line without its line feed, taken out of the buffer.
  // Only when hasLine().
  std::string takeLine();

  // What is buffered and not yet taken.
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }

  // Every byte the buffer has searched for a line feed, counted each time
  // it was searched: the buffer's promise is that this never exceeds the
  // bytes appended.
  std::uint64_t searchedBytes() const { return searchedBytes_; }

 private:
  // Searches the bytes after `searched_` up to the first line feed.
  void searchOn();

  std::string bytes_;
  std::size_t start_ = 0;     // where the pending bytes begin
  std::size_t searched_ = 0;  // bytes in [start_, searched_) hold no line feed
  std::optional<std::size_t> lineFeed_;  // of the first pending line, once found
  std::uint64_t searchedBytes_ = 0;
};

}  // namespace orvex::divida
