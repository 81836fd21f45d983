// The bytes a reader has taken from a pipe or socket, cut into lines at
// their line feeds. Each byte is searched for a line feed once, however many
// reads a long line arrives in, and a line taken from the front leaves the
// rest where it is: the bytes not taken yet move to the front once, at the
// next append. Reading a long line in small pieces, or a burst of many short
// lines, is linear in the bytes read.
//
// Thread-safety: none; one reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::e2e {

class LineBuffer {
 public:
  // Adds the bytes of one read.
  void append(std::string_view bytes);
  // The next whole line without its line feed, removed; nothing while the
  // line has no line feed yet.
  std::optional<std::string> take();
  // The bytes not taken as lines (an unfinished line, or lines not taken
  // yet).
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  // Removes and returns them, for a reader at the end of its input.
  std::string takeRest();

  // How many bytes were searched for a line feed since the buffer was made:
  // never more than were appended.
  std::size_t searchedBytes() const { return searched_; }

 private:
  std::string bytes_;
  std::size_t start_ = 0;    // first byte not taken yet
  std::size_t scanned_ = 0;  // bytes from start_ up to here hold no line feed
  std::size_t searched_ = 0;
};

}  // namespace orvex::e2e
