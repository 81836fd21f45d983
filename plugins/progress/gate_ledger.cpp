#include "plugins/progress/gate_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/diagnostic_selection.h"
#include "plugins/progress/directory_walk.h"
#include "plugins/progress/gate_evidence.h"
#include "plugins/progress/gate_selection.h"
#include "plugins/progress/pipeline_lines.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A Markdown file whose name marks it as a ledger. Only the extension's
// case is free: "GATES.MD" is a ledger, "gates.md" and "Gates.md" are not.
bool hasLedgerName(const fs::path& path, bool withLeafAndNodeLedgers) {
  const std::string name = path.filename().string();
  if (name.starts_with('.') || lowerAscii(path.extension().string()) != ".md") return false;
  if (path.stem() == "GATES" || name.starts_with("GATES-")) return true;
  return withLeafAndNodeLedgers && (name.starts_with("leaf-") || name.starts_with("node-"));
}

bool isRealRegularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  return !ec && status.type() == fs::file_type::regular;
}

// An ASCII id is one character per byte (its only two-byte character,
// CR LF, cannot stand in a line): checked without a grapheme walk, which
// costs more than the rest of a gate's parsing.
bool isValidAsciiGateId(std::string_view id) {
  if (id.size() > kGateIdCharacterLimit) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool letterOrNumber = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letterOrNumber && !(i > 0 && (c == '.' || c == '-'))) return false;
  }
  return true;
}

bool isValidGateId(std::string_view id) {
  if (id.empty()) return false;
  if (std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return isValidAsciiGateId(id);
  }
  std::size_t count = 0;
  bool valid = true;
  plugins::forEachGrapheme(id, [&](std::string_view character) {
    ++count;
    if (count > kGateIdCharacterLimit) {
      valid = false;
      return false;
    }
    std::size_t at = 0;
    const bool letterOrNumber = plugins::isLetterOrNumber(plugins::nextScalar(character, at));
    const bool mark = character == "." || character == "-";
    if (!letterOrNumber && !(mark && count > 1)) valid = false;
    return valid;
  });
  return valid;
}

// "- [", a blank, x or X, "]", then a blank or the end: something meant as a
// checklist item, even when it failed the declaration grammar.
bool looksLikeChecklistItem(std::string_view trimmed) {
  if (trimmed.size() < 5 || !trimmed.starts_with("- [") || trimmed[4] != ']') return false;
  const char box = trimmed[3];
  if (box != ' ' && box != 'x' && box != 'X') return false;
  return trimmed.size() == 5 || trimmed[5] == ' ';
}

enum class Attribute { Check, Expect, Cwd, Evidence };
struct AttributeKeyword {
  Attribute attribute;
  std::string_view keyword;  // with its colon
};
constexpr AttributeKeyword kAttributes[] = {
    {Attribute::Check, "CHECK:"}, {Attribute::Expect, "EXPECT:"}, {Attribute::Cwd, "CWD:"},
    {Attribute::Evidence, "EVIDENCE:"}};

// A declaration as written: its title trimmed, not yet made display-safe.
struct DeclarationParts {
  bool checked = false;
  std::string_view id;
  std::string_view title;
};

std::optional<DeclarationParts> declarationParts(std::string_view trimmedLine) {
  bool checked = false;
  if (trimmedLine.starts_with("- [x] ") || trimmedLine.starts_with("- [X] ")) {
    checked = true;
  } else if (!trimmedLine.starts_with("- [ ] ")) {
    return std::nullopt;
  }
  const std::string_view rest = trimmedLine.substr(6);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, colon);
  if (!isValidGateId(id)) return std::nullopt;
  const std::string_view title = plugins::trimSpacesAndTabs(rest.substr(colon + 1));
  if (title.empty()) return std::nullopt;
  return DeclarationParts{checked, id, title};
}

std::string shownTitle(std::string_view title) { return plugins::displaySafePrefix(title, kGateTextScalarLimit); }

// Where a ledger's diagnostics go, each with its plain-order key (its NFC
// form), as they are found.
class DiagnosticSink {
 public:
  virtual void add(std::string_view text, std::string_view key) = 0;

 protected:
  ~DiagnosticSink() = default;
};

// Keeps every text, for a caller that wants the ledger's whole list.
class DiagnosticList final : public DiagnosticSink {
 public:
  explicit DiagnosticList(std::vector<std::string>& texts) : texts_(texts) {}
  void add(std::string_view text, std::string_view) override { texts_.emplace_back(text); }

 private:
  std::vector<std::string>& texts_;
};

// Offers every text to a selection.
class SelectedDiagnostics final : public DiagnosticSink {
 public:
  explicit SelectedDiagnostics(DiagnosticSelection& selection) : selection_(selection) {}
  void add(std::string_view text, std::string_view key) override { selection_.offer(text, key); }

 private:
  DiagnosticSelection& selection_;
};

// Per-ledger parsing state.
class LedgerParser {
 public:
  // With `rawTitles`, the drafts' titles are left empty and each title is
  // put there as written instead, for a caller that shows few of them.
  LedgerParser(std::string_view fileName, const std::string& ledger, const std::string& ledgerPath,
               DiagnosticSink& diagnostics, std::vector<std::string_view>* rawTitles)
      : fileName_(fileName),
        fileKey_(plugins::nfcNormalized(fileName)),
        ledger_(ledger),
        ledgerPath_(ledgerPath),
        diagnostics_(diagnostics),
        rawTitles_(rawTitles) {}

  void line(std::string_view raw, std::size_t number) {
    number_ = number;
    const std::string_view trimmed = plugins::trimSpacesAndTabs(raw);
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      if (fence_ == 0) {
        fence_ = trimmed[0];
      } else if (fence_ == trimmed[0]) {
        fence_ = 0;
      }
      return;
    }
    if (fence_ != 0) return;
    if (const auto declaration = declarationParts(trimmed)) return declare(*declaration);
    if (looksLikeChecklistItem(trimmed)) {
      out_.declaresGates = true;
      lineDiagnostic("malformed gate declaration");
      current_.reset();
      return;
    }
    if (trimmed.starts_with("ABANDON: ")) return abandon(raw, trimmed);
    if (trimmed.starts_with("ABANDON:")) {
      lineDiagnostic("malformed ABANDON");
      current_.reset();
      return;
    }
    for (const AttributeKeyword& a : kAttributes) {
      if (trimmed.starts_with(a.keyword)) return attribute(raw, trimmed, a);
    }
  }

  void reserve(std::size_t gates) { out_.drafts.reserve(gates); }

  LedgerText finish() {
    if (fence_ != 0) ledgerDiagnostic(": unterminated Markdown fence");
    if (!out_.declaresGates) ledgerDiagnostic(": ledger contains zero live gates");
    for (const auto& [key, id] : abandonedOrder_) {
      const auto draft = declared_.find(key);
      if (draft == declared_.end()) {
        ledgerDiagnostic(": ABANDON references unknown gate ", id, key);
      } else {
        out_.drafts[draft->second].abandoned = true;
      }
    }
    return std::move(out_);
  }

 private:
  // The ledger's file name, `head`, then a gate id (`idKey` its NFC form).
  // The key is the same parts in NFC: an ASCII character neither composes
  // with its neighbours nor moves past them, so each part is normalised on
  // its own, and the file name only once per ledger.
  void diagnostic(std::string_view head, std::string_view id, std::string_view idKey) {
    text_.assign(fileName_).append(head).append(id);
    if (fileKey_ == fileName_ && idKey == id) return diagnostics_.add(text_, text_);
    key_.assign(fileKey_).append(head).append(idKey);
    diagnostics_.add(text_, key_);
  }

  // "<file>:<line> " and the text, which is ASCII but for a trailing id.
  void lineDiagnostic(std::string_view text, std::string_view id = {}, std::string_view idKey = {}) {
    char number[24];
    const auto written = std::to_chars(std::begin(number), std::end(number), number_);
    head_.assign(":").append(number, written.ptr).append(" ").append(text);
    diagnostic(head_, id, idKey);
  }

  void ledgerDiagnostic(std::string_view text, std::string_view id = {}, std::string_view idKey = {}) {
    diagnostic(text, id, idKey);
  }

  void declare(const DeclarationParts& declaration) {
    out_.declaresGates = true;
    // Ids that are canonically equivalent are one id, whatever their bytes.
    std::string key = plugins::nfcNormalized(declaration.id);
    const auto [found, added] = declared_.emplace(std::move(key), out_.drafts.size());
    if (!added) {
      lineDiagnostic("duplicate gate ", declaration.id, found->first);
      current_.reset();
      return;
    }
    std::string title;
    if (rawTitles_ != nullptr) {
      rawTitles_->push_back(declaration.title);
    } else {
      title = shownTitle(declaration.title);
    }
    out_.drafts.push_back(GateDraft{std::string(declaration.id), std::move(title), ledger_, ledgerPath_,
                                    declaration.checked, {}, {}, {}, {}, false});
    current_ = out_.drafts.size() - 1;
    currentKey_ = &found->first;
  }

  void abandon(std::string_view raw, std::string_view trimmed) {
    if (!raw.starts_with("ABANDON:")) {
      lineDiagnostic("indented ABANDON is not applied");
      current_.reset();
      return;
    }
    std::string_view rest = trimmed.substr(std::string_view("ABANDON: ").size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t blank = rest.find(' ');
    // The reason is required, so a handoff always says why, but not kept.
    if (rest.empty() || blank == std::string_view::npos || blank + 1 >= rest.size()) {
      lineDiagnostic("malformed ABANDON");
      return;
    }
    const std::string_view id = rest.substr(0, blank);
    std::string key = plugins::nfcNormalized(id);
    if (const auto [found, added] = abandoned_.insert(std::move(key)); !added) {
      lineDiagnostic("duplicate ABANDON for ", id, *found);
    } else {
      abandonedOrder_.emplace_back(*found, std::string(id));
    }
    current_.reset();
  }

  void attribute(std::string_view raw, std::string_view trimmed, const AttributeKeyword& a) {
    if (!raw.starts_with("  ") || !current_) {
      lineDiagnostic("detached or unindented gate attribute");
      return;
    }
    const std::string_view afterColon = trimmed.substr(a.keyword.size());
    if (!afterColon.starts_with(' ')) {
      lineDiagnostic("empty gate attribute");
      return;
    }
    GateDraft& draft = out_.drafts[*current_];
    std::optional<std::string>* slot = nullptr;
    switch (a.attribute) {
      case Attribute::Check: slot = &draft.check; break;
      case Attribute::Expect: slot = &draft.expect; break;
      case Attribute::Cwd: slot = &draft.cwd; break;
      case Attribute::Evidence: slot = &draft.evidence; break;
    }
    if (slot->has_value()) {
      const std::string_view name = a.keyword.substr(0, a.keyword.size() - 1);
      lineDiagnostic("duplicate " + std::string(name) + " for ", draft.id, *currentKey_);
      return;
    }
    const std::size_t limit = a.attribute == Attribute::Evidence ? kGateEvidenceScalarLimit : kGateTextScalarLimit;
    *slot = plugins::displaySafePrefix(afterColon.substr(1), limit);
  }

  std::string fileName_;
  std::string fileKey_;  // its NFC form
  const std::string& ledger_;
  const std::string& ledgerPath_;
  DiagnosticSink& diagnostics_;
  std::vector<std::string_view>* rawTitles_;
  // Where each diagnostic is written, kept from one to the next.
  std::string head_;
  std::string text_;
  std::string key_;
  LedgerText out_;
  std::size_t number_ = 0;
  char fence_ = 0;  // the open fence's mark, or 0
  std::optional<std::size_t> current_;  // index of the current gate's draft
  const std::string* currentKey_ = nullptr;  // the NFC form of its id, while there is one
  // Keys are NFC forms, since canonically equivalent ids are one id; the
  // look-ups stay logarithmic however many lines a hostile ledger holds.
  std::map<std::string, std::size_t> declared_;  // to the draft's index
  std::set<std::string> abandoned_;
  std::vector<std::pair<std::string, std::string>> abandonedOrder_;  // key and id as written
};

std::optional<Date> dateOf(const struct stat& st) {
  return Date(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::optional<GateDeclaration> parseGateDeclaration(std::string_view trimmedLine) {
  const std::optional<DeclarationParts> parts = declarationParts(trimmedLine);
  if (!parts) return std::nullopt;
  return GateDeclaration{parts->checked, std::string(parts->id), shownTitle(parts->title)};
}

namespace {

// The ledger's drafts; its diagnostics go to `diagnostics`, and with
// `rawTitles` the titles there, as LedgerParser says.
LedgerText parseLedgerInto(std::string_view text, std::string_view fileName, const std::string& ledger,
                           const std::string& ledgerPath, DiagnosticSink& diagnostics,
                           std::vector<std::string_view>* rawTitles) {
  LedgerParser parser(fileName, ledger, ledgerPath, diagnostics, rawTitles);
  const std::vector<std::string_view> lines = pipelineLines(text, EmptyLines::Keep);
  // At most one gate a line: the drafts are made in place, never moved to
  // a larger list (a ledger may hold tens of thousands).
  parser.reserve(lines.size());
  std::size_t number = 0;
  for (std::string_view line : lines) parser.line(line, ++number);
  return parser.finish();
}

}  // namespace

LedgerText parseLedgerText(std::string_view text, std::string_view fileName, const std::string& ledger,
                           const std::string& ledgerPath) {
  std::vector<std::string> diagnostics;
  DiagnosticList list(diagnostics);
  LedgerText parsed = parseLedgerInto(text, fileName, ledger, ledgerPath, list, nullptr);
  parsed.diagnostics = std::move(diagnostics);
  return parsed;
}

std::string relativeLedgerName(const fs::path& ledger, const fs::path& directory) {
  const std::string path = ledger.lexically_normal().string();
  std::string base = directory.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return ledger.filename().string();
}

std::optional<GateSnapshot> parseGateLedgers(const std::vector<fs::path>& ledgers, const fs::path& directory,
                                             std::int64_t omittedEntries) {
  std::vector<fs::path> ordered = ledgers;
  plugins::stableSortInPlainOrder(ordered, [](const fs::path& ledger) -> const std::string& { return ledger.native(); });
  GateSnapshot snapshot;
  if (ordered.size() > kLedgerLimit) {
    snapshot.omittedLedgers = static_cast<std::int64_t>(ordered.size() - kLedgerLimit);
    ordered.resize(kLedgerLimit);
  }
  // Every gate and every diagnostic is counted; only the few shown are
  // kept whole.
  GateSelection shown(kGateDetailLimit);
  DiagnosticSelection diagnostics;
  SelectedDiagnostics found(diagnostics);
  std::vector<std::string_view> rawTitles;  // of the ledger being read
  std::int64_t gates = 0;
  std::int64_t invalid = 0;
  for (const fs::path& path : ordered) {
    const std::string relative = relativeLedgerName(path, directory);
    const std::optional<std::string> text = readBoundedText(path);
    if (!text) {
      diagnostics.offer(relative + ": unreadable, oversized, linked, or non-UTF-8 ledger");
      continue;
    }
    // The drafts leave their ledger's names and their titles out: the few
    // shown get them.
    rawTitles.clear();
    LedgerText parsed = parseLedgerInto(*text, path.filename().string(), {}, {}, found, &rawTitles);
    if (parsed.declaresGates) ++snapshot.ledgerCount;
    shown.beginLedger(relative, path.string());
    // Whether any gate of this ledger can still be shown is known before
    // its gates are looked at (ledgers mostly sort as they are read).
    const bool offering = shown.mayKeepFromLedger();
    for (std::size_t d = 0; d < parsed.drafts.size(); ++d) {
      GateDraft& draft = parsed.drafts[d];
      const GateState state = gateStateOf(draft);
      ++gates;
      if (state == GateState::Invalid) ++invalid;
      if (state == GateState::Abandoned) {
        ++snapshot.totals.abandoned;
      } else {
        ++snapshot.totals.unmet;
      }
      if (offering) shown.offer(std::move(draft), rawTitles[d]);
    }
  }
  if (gates == 0 && diagnostics.count() == 0) return std::nullopt;

  snapshot.totals.unmet += diagnostics.count();
  snapshot.items = std::move(shown).items();
  snapshot.omittedGateDetails = gates - static_cast<std::int64_t>(snapshot.items.size());
  snapshot.omittedEntries = omittedEntries;
  if (invalid > 0) diagnostics.offer(std::to_string(invalid) + " malformed gate definition(s)");
  snapshot.diagnostics = diagnostics.kept();
  snapshot.omittedDiagnostics = diagnostics.count() - static_cast<std::int64_t>(snapshot.diagnostics.size());
  return snapshot;
}

LedgerDiscovery discoverGateLedgers(const fs::path& directory) {
  LedgerDiscovery found;
  std::size_t seen = 0;
  const WalkResult walk = walkDirectory(directory, [&](const WalkEntry& entry) {
    // The walk runs to its end so that what it leaves out is counted.
    if (++seen > kLedgerWalkEntryLimit) {
      ++found.omittedEntries;
      return true;
    }
    if (entry.type == WalkEntryType::RegularFile && hasLedgerName(fs::path(entry.name), true)) {
      found.ledgers.emplace_back(entry.path);
    }
    return true;
  });
  found.listed = walk.opened;
  found.cutShortAt = walk.cutShortAt;
  return found;
}

std::optional<GateSnapshot> gateSnapshotOf(const LedgerDiscovery& found, const fs::path& directory) {
  if (!found.listed) {
    GateSnapshot unreadable;
    unreadable.totals.unmet = 1;
    unreadable.diagnostics.push_back("Cannot enumerate gate ledgers.");
    unreadable.omittedEntries = 1;
    return unreadable;
  }
  return parseGateLedgers(found.ledgers, directory, found.omittedEntries);
}

std::optional<GateSnapshot> readGateLedgers(const fs::path& directory) {
  return gateSnapshotOf(discoverGateLedgers(directory), directory);
}

std::vector<fs::path> topLevelGateLedgers(const fs::path& directory) {
  std::vector<fs::path> ledgers;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    if (hasLedgerName(it->path(), false) && isRealRegularFile(*it)) ledgers.push_back(it->path());
  }
  plugins::stableSortInPlainOrder(ledgers, [](const fs::path& ledger) { return ledger.filename().string(); });
  return ledgers;
}

std::optional<Date> modificationDate(const fs::path& location) {
  struct stat st{};
  if (::lstat(location.c_str(), &st) != 0) return std::nullopt;
  return dateOf(st);
}

std::optional<Date> latestModificationDate(const fs::path& directory) {
  std::optional<Date> latest;
  std::size_t seen = 0;
  std::size_t files = 0;
  walkDirectory(directory, [&](const WalkEntry& entry) {
    if (++seen > kLedgerWalkEntryLimit || files >= kFreshnessFileLimit) return false;
    if (entry.type != WalkEntryType::RegularFile) return true;
    ++files;
    struct stat st{};
    if (::fstatat(entry.folder, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const auto date = dateOf(st); !latest || *date > *latest) latest = date;
    }
    return true;
  });
  return latest ? latest : modificationDate(directory);
}

std::optional<Date> latestDate(const std::vector<Date>& dates) {
  if (dates.empty()) return std::nullopt;
  return *std::max_element(dates.begin(), dates.end());
}

}  // namespace orvex::progress
