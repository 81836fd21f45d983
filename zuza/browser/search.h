// The subtree search of the directory page: entries below the browsed
// directory whose names contain the query, and text files that contain it,
// found depth first and written as rows while they are found. ASCII letters
// match either case. Nothing hidden (unless dot names are shown), protected
// or too large is read, no link is followed, and fixed limits bound the work
// of one request.
//
// Thread-safety: runs on the connection's thread; reads only the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuza/browser/serve_context.h"
#include "zuza/browser/socket_output.h"

namespace orvex::zuza::browser {

inline constexpr std::size_t kMaxSearchQueryBytes = 128;
inline constexpr std::uint64_t kMaxSearchResults = 200;
inline constexpr std::uint64_t kMaxSearchFiles = 5000;
inline constexpr std::uint64_t kMaxSearchBytes = 64ull * 1024 * 1024;
// Levels entered below the browsed directory, which is level 0.
inline constexpr int kMaxSearchLevel = 11;
// Larger files are counted but neither matched nor read.
inline constexpr std::uint64_t kMaxSearchFileBytes = 2ull * 1024 * 1024;
inline constexpr std::size_t kSearchReadChunkBytes = 65536;

struct SearchRequest {
  std::string_view real;      // canonical path of the browsed directory
  std::string_view relative;  // its path below the root
  std::string_view query;     // 1 to kMaxSearchQueryBytes bytes
  bool hidden = false;
};

// Writes the "Search results" section: rows, or "No matches found.", and
// the note with the counts (and the safety-limit sentence when a limit
// stopped the walk).
void writeSearchSection(const ServeContext& context, PageWriter& out, const SearchRequest& request);

// ASCII case-insensitive substring test; the empty query matches.
bool containsIgnoreCase(std::string_view text, std::string_view query);

// Whether the regular file `name` in the directory `dirFd` holds the query
// within its first kMaxSearchFileBytes; a NUL in the first read marks the
// file as binary and never matches.
bool fileContainsText(int dirFd, std::string_view name, std::string_view query);

}  // namespace orvex::zuza::browser
