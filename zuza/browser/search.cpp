/*
 * Searches below the browsed directory depth first. searchTree opens each folder with openServed,
 * filters hidden, protected and skipped entries, and passes matches to writeSearchResult as they
 * appear. A single SearchState is shared by the whole recursion. It carries the output, the query
 * and the running counts of results, files and bytes, and its stopped flag records that a limit
 * cut the walk short. writeSearchSection opens the table, runs the walk, and then writes the
 * summary from that state.
 */
#include "zuza/browser/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "zuza/browser/browser_href.h"
#include "zuza/browser/directory_reader.h"
#include "zuza/browser/protected_path.h"
#include "zuza/browser/request_path.h"
#include "zuza/browser/served_open.h"
#include "zuza/core/fd.h"

namespace orvex::zuza::browser {
namespace {

// Folders that hold tool output or caches, never user content worth finding.
constexpr std::array<std::string_view, 6> kSkippedFolders = {
    ".git", ".cache", ".build", ".Trash", "DerivedData", "node_modules"};

// Used only to turn the scanned byte count into whole MiB for the summary.
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;

// Only A-Z are folded; any other byte must match exactly.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct SearchState {
  const ServeContext& context;
  PageWriter& out;
  std::string_view query;
  bool hidden;
  std::uint64_t results = 0;
  std::uint64_t filesScanned = 0;
  std::uint64_t bytesScanned = 0;
  bool stopped = false;

  // Any one of the three caps ends the walk.
  bool limitReached() const {
    return results >= kMaxSearchResults || filesScanned >= kMaxSearchFiles ||
           bytesScanned >= kMaxSearchBytes;
  }
};

bool skippedFolder(std::string_view name) {
  for (std::string_view skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

void writeSearchResult(SearchState& state, std::string_view relative, std::string_view label,
                       bool folder) {
  if (state.results >= kMaxSearchResults) {
    state.stopped = true;
    return;
  }
  ++state.results;
  PageWriter& out = state.out;
  out.write("<tr><td class=\"kind\">\xE2\x8C\x95</td><td class=\"name\"><a href=\"");  // U+2315
  if (folder) {
    // Folders link back into the browser view and keep the dot-name choice; files link to their
    // percent-encoded raw path.
    writeBrowserHref(out, relative, state.hidden);
  } else {
    out.write("/");
    out.writeUrlEncoded(relative);
  }
  out.write("\">");
  out.writeHtmlEscaped(relative);
  out.write("</a></td><td>");
  out.write(label);
  out.write("</td></tr>");
  // Flushed after each row so the client sees results while the walk goes on.
  out.flush();
}

void searchTree(SearchState& state, const std::string& real, std::string_view relative, int level) {
  // Past level 11 only this branch returns and stopped is set; sibling folders are still searched
  // because limitReached ignores stopped.
  if (state.limitReached() || level > kMaxSearchLevel) {
    state.stopped = true;
    return;
  }
  DirectoryReader reader;
  // A folder that cannot be opened is skipped silently, without setting stopped.
  if (!reader.open(openServed(state.context, relative, real, O_RDONLY | O_DIRECTORY))) return;
  DirectoryEntry entry;
  // out.ok() ends the loop once a write to the client has failed.
  while (state.out.ok() && reader.next(entry)) {
    if (state.limitReached()) {
      state.stopped = true;
      return;
    }
    auto childReal = joinPath(real, entry.name);
    auto childRel = relative.empty() ? std::optional<std::string>(std::string(entry.name))
                                     : joinPath(relative, entry.name);
    // A name that would push either path past kMaxPathBytes is skipped.
    if (!childReal || !childRel) continue;
    if (!state.hidden && entry.name.starts_with('.')) continue;
    // Checked against both the relative and the real path, before anything is read.
    if (isProtectedTarget(state.context.root, *childRel, *childReal)) continue;

    if (entry.kind == EntryKind::Regular) {
      // Every regular file counts toward kMaxSearchFiles, even one later skipped for its size or a
      // failed stat.
      ++state.filesScanned;
      std::string name(entry.name);
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW gives the entry's own size rather than a link target's.
      if (::fstatat(reader.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kMaxSearchFileBytes) continue;
      state.bytesScanned += size;
      // A name match wins and the contents are not read; only files within the size cap add to
      // bytesScanned.
      if (containsIgnoreCase(entry.name, state.query)) {
        writeSearchResult(state, *childRel, "file name", false);
      } else if (fileContainsText(reader.fd(), entry.name, state.query)) {
        writeSearchResult(state, *childRel, "file contents", false);
      }
    } else if (entry.kind == EntryKind::Directory) {
      if (skippedFolder(entry.name)) continue;
      if (containsIgnoreCase(entry.name, state.query)) {
        writeSearchResult(state, *childRel, "folder name", true);
      }
      // Matching folders are still entered, so their contents can match too.
      searchTree(state, *childReal, *childRel, level + 1);
    }
  }
}

}  // namespace

bool containsIgnoreCase(std::string_view text, std::string_view query) {
  // Example: "ReadMe.md" with "readme" folds both to "readme" and matches at i = 0.
  if (query.empty()) return true;
  if (query.size() > text.size()) return false;
  for (std::size_t i = 0; i + query.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < query.size() && foldAscii(text[i + j]) == foldAscii(query[j])) ++j;
    if (j == query.size()) return true;
  }
  return false;
}

bool fileContainsText(int dirFd, std::string_view name, std::string_view query) {
  // Rejecting the empty query keeps carry below from wrapping and keeps folded and window large
  // enough.
  if (query.empty() || query.size() > kMaxSearchQueryBytes) return false;
  std::string nameCopy(name);
  // O_NOFOLLOW refuses a final link, O_NONBLOCK keeps the open from waiting on a FIFO, and the
  // fstat then rejects anything that is not a regular file.
  UniqueFd file(::openat(dirFd, nameCopy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  char folded[kMaxSearchQueryBytes];
  for (std::size_t i = 0; i < query.size(); ++i) folded[i] = foldAscii(query[i]);
  // Example: query "abc" keeps 2 bytes. If one chunk ends in "ab" and the next starts with "c",
  // the window reads "abc" and matches.
  const std::size_t carry = query.size() - 1;

  // The window holds the last (query - 1) bytes of the data before, then the
  // new chunk, all folded to lower case, so a match across a border is found.
  char window[kMaxSearchQueryBytes - 1 + kSearchReadChunkBytes];
  std::size_t kept = 0;
  std::uint64_t total = 0;
  bool first = true;
  while (total < kMaxSearchFileBytes) {
    std::size_t want = kSearchReadChunkBytes;
    if (kMaxSearchFileBytes - total < want) want = static_cast<std::size_t>(kMaxSearchFileBytes - total);
    ssize_t n = readRetry(file.get(), window + kept, want);
    // End of file and a read error both end the scan as no match.
    if (n <= 0) return false;
    auto got = static_cast<std::size_t>(n);
    // Only the first chunk is checked for NUL; a NUL further on does not stop the search.
    if (first && std::memchr(window + kept, 0, got) != nullptr) return false;
    first = false;
    total += got;
    for (std::size_t i = kept; i < kept + got; ++i) window[i] = foldAscii(window[i]);
    std::size_t filled = kept + got;
    if (filled >= query.size() &&
        ::memmem(window, filled, folded, query.size()) != nullptr) {
      return true;
    }
    // The last `carry` bytes, already folded, move to the front and the next read appends after
    // them, so the buffer never holds more than carry plus one chunk.
    kept = filled < carry ? filled : carry;
    std::memmove(window, window + filled - kept, kept);
  }
  return false;
}

void writeSearchSection(const ServeContext& context, PageWriter& out, const SearchRequest& request) {
  out.write(
      "<h2 class=\"search-title\">Search results</h2><section><table><thead><tr><th></th>"
      "<th>Path</th><th>Match</th></tr></thead><tbody>");
  // The heading is sent before the walk starts.
  out.flush();
  SearchState state{context, out, request.query, request.hidden};
  searchTree(state, std::string(request.real), request.relative, 0);
  if (state.results == 0) {
    out.write("<tr><td colspan=\"3\" class=\"empty\">No matches found.</td></tr>");
  }
  out.write("</tbody></table><div class=\"note\">");
  std::string summary = std::to_string(state.results) + " result" +
                        (state.results == 1 ? "" : "s") + "; scanned " +
                        std::to_string(state.filesScanned) + " files and " +
                        std::to_string(state.bytesScanned / kBytesPerMiB) + " MiB.";
  out.write(summary);
  if (state.stopped) {
    out.write(" Search stopped at its safety limit; narrow the folder or query for more.");
  }
  out.write("</div></section>");
}

}  // namespace orvex::zuza::browser
