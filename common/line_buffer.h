// Bytes read from a pipe or socket, cut into lines at their line feeds.
// The buffer remembers how far it has searched, so each byte is searched
// for a line feed once however small the reads a long line arrives in and
// however often a reader asks whether a line waits: appending searches only
// the new bytes (up to the first line feed), taking a line searches only
// what followed it, and asking is free. A line taken leaves the rest where
// it is; the bytes not taken yet move to the front once, at the next
// append, so a burst of short lines costs no move per line. Reading is
// linear in the bytes read.
//
// Thread-safety: none; one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

class LineBuffer {
 public:
  // Adds the bytes of one read.
  void append(std::string_view bytes);

  // Whether a whole line (up to a line feed) waits.
  bool hasLine() const { return lineFeed_.has_value(); }
  // The first whole line without its line feed, removed. Only when
  // hasLine().
  std::string takeLine();
  // The same, or nothing while the line has no line feed yet.
  std::optional<std::string> take();

  // The bytes not taken as lines (an unfinished line, or lines not taken
  // yet).
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  // Removes and returns them, for a reader at the end of its input.
  std::string takeRest();

  // Every byte searched for a line feed, counted each time it was
  // searched: never more than were appended.
  std::uint64_t searchedBytes() const { return searchedBytes_; }

 private:
  // Searches the bytes after `searched_` up to the first line feed.
  void searchOn();

  std::string bytes_;
  std::size_t start_ = 0;     // first byte not taken yet
  std::size_t searched_ = 0;  // bytes in [start_, searched_) hold no line feed
  std::optional<std::size_t> lineFeed_;  // of the first line not taken, once found
  std::uint64_t searchedBytes_ = 0;
};

}  // namespace orvex
