/*
 * Parses the history query's output: records split on 0x1E, each a header of four 0x1F-separated
 * fields (revision, time, parents, tree) ended by a NUL, then NUL-separated numstat entries.
 * parseHistory hands each record to parseRecord, which checks the header and passes the body to
 * parseNumstat. parseNumstat folds the entries into per-component aggregates through
 * isGeneratedOrVendorPath, which names each component with redactSecretLikeComponent. One bad
 * header rejects the whole output, while bad entries and components past the cap only add to
 * malformedEntries. No state is shared between calls.
 */
#include "plugins/churn/history_parser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::churn {

namespace {

// What a name shows where its bytes are not UTF-8.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Control bytes that separate commit records and the fields of a record's header.
constexpr char kRecordSeparator = '\x1e';
constexpr char kUnitSeparator = '\x1f';
// FNV-1a 64-bit offset basis and prime, from which redactSecretLikeComponent derives a stable
// digest.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Compared after ASCII lowercasing, so "Vendor" or "DIST" match; any matching segment marks the
// path, the file name included.
constexpr std::array<std::string_view, 11> kGeneratedOrVendorSegments = {
    "vendor", "vendors", "third_party", "third-party", "node_modules", "pods",
    ".build", "deriveddata", "generated", "gen", "dist"};
// Checked only when no segment matched; ".lock" makes "Cargo.lock" excluded although it stays in
// "workspace-root".
constexpr std::array<std::string_view, 4> kGeneratedSuffixes = {".pb.go", ".pb.swift", ".min.js", ".lock"};
// Texts whose presence makes a path segment look like a credential or a
// personal address; such a segment never reaches the panel as written.
constexpr std::array<std::string_view, 15> kSecretMarkers = {
    "bearer", "token", "api_key", "apikey", "secret", "password", "credential", "private-key",
    "private_key", "ghp_", "github_pat_", "akia", "asia", "http", "email"};

// Cuts at every separator. With keepEmpty, empty text yields one empty piece and "a\0\0" yields
// "a", "", "". Without it, empties are dropped, so "//a//b.c" gives "a" and "b.c".
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string lowercaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first character must be a digit, '-' or '.', which rejects a leading space or '+'. The whole
// text must parse as a finite double, so "1.5e9" passes while "1x" and "-inf" do not.
std::optional<double> readCommitTime(std::string_view text) {
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '.')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Numstat fields may follow line feeds; stripping them keeps "\n3\t1\tsrc/a.c" readable as an
// entry.
std::string_view dropLeadingLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  return text;
}

// One commit's totals for one component, copied field by field into a ComponentChange at the end
// of parseNumstat.
struct Aggregate {
  std::int64_t files = 0;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::int64_t binary = 0;
  std::int64_t renames = 0;
  std::int64_t excluded = 0;
};

// Gives nullopt, which fails the whole output in parseHistory, for a header with no NUL, not
// exactly four fields (an empty parents field still counts), a field that is not UTF-8, a time
// readCommitTime rejects, or a revision, tree or parent that is not an object id. Ids are stored
// lowercased so they compare equal whatever case git used.
std::optional<CommitObservation> parseRecord(std::string_view record) {
  const std::size_t nul = record.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view header = record.substr(0, nul);
  const auto fields = split(header, kUnitSeparator, true);
  if (fields.size() != 4) return std::nullopt;
  for (auto field : fields) {
    if (!isValidUtf8(field)) return std::nullopt;
  }
  const auto time = readCommitTime(fields[1]);
  if (!time || !isObjectId(fields[0]) || !isObjectId(fields[3])) return std::nullopt;
  CommitObservation commit;
  commit.revision = lowercaseAscii(fields[0]);
  commit.timestamp = *time;
  commit.tree = lowercaseAscii(fields[3]);
  // Empty pieces are dropped, so a root commit's empty field gives no parents.
  for (auto parent : split(fields[2], ' ', false)) {
    if (!isObjectId(parent)) return std::nullopt;
    commit.parents.push_back(lowercaseAscii(parent));
  }
  ParsedNumstat body = parseNumstat(record.substr(nul + 1));
  commit.components = std::move(body.components);
  commit.changedFiles = body.changedFiles;
  commit.excludedFiles = body.excludedFiles;
  commit.malformedEntries = body.malformedEntries;
  // Follows from the entry count, vendor files and renames included: 20 entries make a mass
  // change, 19 do not.
  commit.massChange = commit.changedFiles >= kMassChangeFiles;
  return commit;
}

}  // namespace

bool isObjectId(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Strips one leading '+' and rejects a second, as in "++1". A lone "-", as in a binary entry,
// trailing text, or a value beyond 64 bits all give nullopt.
std::optional<std::int64_t> readSignedDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces between separators are skipped, but any text before the first separator is still
// parsed as a record and fails if it is not one. An output with no records is an error too.
std::expected<ParsedHistory, ChurnscopeError> parseHistory(std::string_view output) {
  ParsedHistory parsed;
  for (auto record : split(output, kRecordSeparator, false)) {
    auto commit = parseRecord(record);
    if (!commit) return std::unexpected(ChurnscopeError::of(ChurnscopeError::Kind::MalformedGitOutput));
    parsed.malformedEntries += commit->malformedEntries;
    parsed.commits.push_back(std::move(*commit));
  }
  if (parsed.commits.empty()) return std::unexpected(ChurnscopeError::of(ChurnscopeError::Kind::MalformedGitOutput));
  return parsed;
}

ParsedNumstat parseNumstat(std::string_view body) {
  ParsedNumstat parsed;
  std::map<std::string, Aggregate> aggregates;  // byte order of UTF-8 is code-point order
  // Empties are kept so a rename's two extra path fields sit at fixed positions after its entry;
  // empty fields are skipped one at a time below.
  const auto fields = split(dropLeadingLineFeeds(body), '\0', true);
  std::size_t i = 0;
  while (i < fields.size()) {
    const std::string_view field = dropLeadingLineFeeds(fields[i]);
    if (field.empty()) {
      ++i;
      continue;
    }
    const std::size_t firstTab = field.find('\t');
    const std::size_t secondTab = firstTab == std::string_view::npos ? firstTab : field.find('\t', firstTab + 1);
    // The counts are git's; the path is whatever the file is named, UTF-8
    // or not, and the panel shows it in a displayable form.
    if (secondTab == std::string_view::npos || !isValidUtf8(field.substr(0, secondTab))) {
      // Only this one field is consumed; the entry does not count as a changed file.
      ++parsed.malformedEntries;
      ++i;
      continue;
    }
    const auto added = readSignedDecimal(field.substr(0, firstTab));
    const auto deleted = readSignedDecimal(field.substr(firstTab + 1, secondTab - firstTab - 1));
    std::string_view path = field.substr(secondTab + 1);
    const bool rename = path.empty();
    std::size_t next = i + 1;
    if (rename) {
      // Under -z a rename names its old and new paths in the next two fields.
      if (i + 2 >= fields.size() || fields[i + 2].empty()) {
        // The cut-off entry is dropped and only its own field consumed, so any old-path field
        // after it is read next as a field of its own.
        ++parsed.malformedEntries;
        ++i;
        continue;
      }
      // The new path decides the component; the old path is not used.
      path = fields[i + 2];
      next = i + 3;
    }
    const PathClass classified = isGeneratedOrVendorPath(path);
    Aggregate& aggregate = aggregates[classified.component];
    ++aggregate.files;
    // A count that fails to parse adds nothing and marks the entry binary, so "x\t4\tREADME.md"
    // adds four deletions and one binary file.
    if (added) aggregate.additions += *added;
    if (deleted) aggregate.deletions += *deleted;
    if (!added || !deleted) ++aggregate.binary;
    if (rename) ++aggregate.renames;
    if (classified.generatedOrVendor) {
      ++aggregate.excluded;
      ++parsed.excludedFiles;
    }
    // Generated and vendor entries count too, as do entries in components later dropped by the
    // cap.
    ++parsed.changedFiles;
    i = next;
  }
  for (const auto& [name, aggregate] : aggregates) {
    // Only the first 128 components in byte order are kept. Each further one adds a malformed
    // entry, while its files stay in changedFiles.
    if (parsed.components.size() == kMaximumComponentsPerCommit) {
      ++parsed.malformedEntries;
      continue;
    }
    parsed.components.push_back({name, aggregate.files, aggregate.additions, aggregate.deletions, aggregate.binary,
                                 aggregate.renames, aggregate.excluded});
  }
  return parsed;
}

PathClass isGeneratedOrVendorPath(std::string_view path) {
  const auto segments = split(path, '/', false);
  PathClass result;
  for (auto segment : segments) {
    const std::string lower = lowercaseAscii(segment);
    if (std::find(kGeneratedOrVendorSegments.begin(), kGeneratedOrVendorSegments.end(), lower) !=
        kGeneratedOrVendorSegments.end()) {
      result.generatedOrVendor = true;
    }
  }
  if (!result.generatedOrVendor && !segments.empty()) {
    const std::string name = lowercaseAscii(segments.back());
    result.generatedOrVendor = name.find(".generated.") != std::string::npos ||
                               std::any_of(kGeneratedSuffixes.begin(), kGeneratedSuffixes.end(),
                                           [&](std::string_view suffix) { return name.ends_with(suffix); });
  }
  // A path with no directory, or no segments at all, belongs to "workspace-root".
  if (segments.size() <= 1) {
    result.component = "workspace-root";
    return result;
  }
  // The file name never joins the component, and at most three directories do:
  // "app/core/io/net/notes.txt" gives "app/core/io". Each directory is redacted on its own.
  const std::size_t depth = std::min(segments.size() - 1, kMaximumComponentDepth);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i > 0) result.component += '/';
    result.component += redactSecretLikeComponent(segments[i]);
  }
  return result;
}

std::string redactSecretLikeComponent(std::string_view segment) {
  const std::string lower = lowercaseAscii(segment);
  // Markers are matched in the lowercased text, so "AKIAXYZ" and "Password1" match; an '@'
  // anywhere is enough on its own.
  const bool secretLike =
      segment.find('@') != std::string_view::npos ||
      std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                  [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
  if (secretLike) {
    // Hashes the original bytes, not the lowercased ones, so "API_KEY" and "api_key" differ while
    // one segment always gives the same digits.
    std::uint64_t hash = kFnvOffsetBasis;
    for (unsigned char byte : segment) {
      hash ^= byte;
      hash *= kFnvPrime;
    }
    char digits[9];
    // Low 32 bits as eight lowercase hex digits; the ninth byte holds the terminator.
    std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(hash & 0xffffffffULL));
    return std::string("private-") + digits;
  }
  // A folder named with bytes that are not UTF-8 is shown, like any such
  // name, with U+FFFD where they are.
  const std::string text = replaceInvalidUtf8(segment);
  std::string out;
  std::size_t i = 0;
  // Each scalar that is not kept becomes one '-', however many bytes it took, so a space or an
  // emoji is a single '-'.
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = plugins::nextScalar(text, i);
    const bool kept = c == '-' || c == '.' || c == '_' || c == kReplacementCharacter ||
                      (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (kept) {
      out.append(text.substr(start, i - start));
    } else {
      out += '-';
    }
  }
  return out;
}

}  // namespace orvex::churn
