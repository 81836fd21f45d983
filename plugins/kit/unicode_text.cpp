#include "plugins/kit/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/utf8.h"

namespace orvex::plugins {

namespace {

// Category Z (Zs, Zl, Zp) with tab, U+000A to U+000D and U+0085.
constexpr std::array<char32_t, 25> kWhitespaceAndNewlines = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool isTrimmed(char32_t c) {
  for (char32_t w : kWhitespaceAndNewlines) {
    if (w == c) return true;
  }
  return false;
}

// Decodes the scalar starting at `i` of valid UTF-8; sets its length.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return c;
}

// Start of the scalar that ends right before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// Without the scalars at both ends that `trimmed` picks.
template <typename Trimmed>
std::string_view trimWhere(std::string_view text, Trimmed trimmed) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!trimmed(decodeAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previousStart(text, end);
    std::size_t length = 0;
    if (!trimmed(decodeAt(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trimWhere(text, isTrimmed); }

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  const icu::UnicodeString na = nfc->normalize(ua, status);
  const icu::UnicodeString nb = nfc->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One character break iterator per thread, opened on first use and then
// pointed at each text in turn: opening one loads its rules and costs far
// more than walking a short text. A walk that starts while the thread's
// iterator is in use (a visitor that walks another text) opens its own.
class CharacterBreaks {
 public:
  CharacterBreaks() = default;
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;
  ~CharacterBreaks() {
    if (iterator_ != nullptr) ubrk_close(iterator_);
  }

  // The iterator, or nothing when it cannot be opened or is in use.
  UBreakIterator* acquire() {
    if (inUse_) return nullptr;
    if (iterator_ == nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      if (U_FAILURE(status)) {
        if (iterator_ != nullptr) ubrk_close(iterator_);
        iterator_ = nullptr;
        return nullptr;
      }
    }
    inUse_ = true;
    return iterator_;
  }
  void release() { inUse_ = false; }

 private:
  UBreakIterator* iterator_ = nullptr;
  bool inUse_ = false;
};

thread_local CharacterBreaks tCharacterBreaks;

// The thread's iterator for one walk, or one of the walk's own.
class CharacterBreakLease {
 public:
  CharacterBreakLease() : shared_(tCharacterBreaks.acquire()) {
    if (shared_ == nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      own_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      if (U_FAILURE(status) && own_ != nullptr) {
        ubrk_close(own_);
        own_ = nullptr;
      }
    }
  }
  CharacterBreakLease(const CharacterBreakLease&) = delete;
  CharacterBreakLease& operator=(const CharacterBreakLease&) = delete;
  ~CharacterBreakLease() {
    if (shared_ != nullptr) tCharacterBreaks.release();
    if (own_ != nullptr) ubrk_close(own_);
  }
  UBreakIterator* get() const { return shared_ != nullptr ? shared_ : own_; }

 private:
  UBreakIterator* shared_;
  UBreakIterator* own_ = nullptr;
};

// Calls `keepGoing(end)` with the byte offset after each user-perceived
// character, in order, while it answers true; returns the last offset it
// accepted.
template <typename F>
std::size_t lastGraphemeBoundary(std::string_view text, F keepGoing) {
  std::size_t accepted = 0;
  if (isAscii(text)) {
    // In ASCII every byte is a character of its own but for CR LF, which
    // is one.
    for (std::size_t end = 1; end <= text.size(); ++end) {
      if (end < text.size() && text[end - 1] == '\r' && text[end] == '\n') ++end;
      if (!keepGoing(end)) break;
      accepted = end;
    }
    return accepted;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText local = UTEXT_INITIALIZER;
  UText* ut = utext_openUTF8(&local, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, utext_close);
  const CharacterBreakLease lease;
  UBreakIterator* it = lease.get();
  if (U_FAILURE(status) || it == nullptr) return 0;
  ubrk_setUText(it, ut, &status);
  if (U_FAILURE(status)) return 0;
  // Over UTF-8 text the break positions are byte offsets.
  for (int32_t next = ubrk_next(it); next != UBRK_DONE; next = ubrk_next(it)) {
    if (!keepGoing(static_cast<std::size_t>(next))) break;
    accepted = static_cast<std::size_t>(next);
  }
  return accepted;
}

}  // namespace

std::string_view graphemePrefixWithin(std::string_view text, std::size_t maximumBytes) {
  if (text.size() <= maximumBytes) return text;
  return text.substr(0, lastGraphemeBoundary(text, [&](std::size_t end) { return end <= maximumBytes; }));
}

std::string_view graphemePrefixCount(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text;  // never more characters than bytes
  std::size_t seen = 0;
  return text.substr(0, lastGraphemeBoundary(text, [&](std::size_t) { return ++seen <= count; }));
}

void forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  std::size_t start = 0;
  lastGraphemeBoundary(text, [&](std::size_t end) {
    const bool more = visit(text.substr(start, end - start));
    start = end;
    return more;
  });
}

bool isNfcNormalized(std::string_view text) {
  if (isAscii(text)) return true;
  if (!isValidUtf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const bool normal = nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && normal;
}

std::string nfcNormalized(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  // Ill-formed bytes become U+FFFD, as in UTF-16, which the UTF-8 calls
  // below would pass through as they are.
  if (!isValidUtf8(text)) {
    const icu::UnicodeString normal = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
  }
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // Most text from files is in NFC already; checking that is far cheaper
  // than normalising it.
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace orvex::plugins

namespace orvex::plugins {

namespace {

// The bidirectional embedding, override and isolate controls. They are
// format characters in every Unicode version so far; they are named here
// so that a table where one is not can never let it through.
constexpr std::array<char32_t, 8> kBidiControls = {0x202A, 0x202B, 0x202D, 0x202E,
                                                   0x2066, 0x2067, 0x2068, 0x2069};

bool isHiddenFromDisplay(char32_t c) {
  for (char32_t b : kBidiControls) {
    if (b == c) return true;
  }
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// In ASCII the only space separator is the space itself.
bool isSpaceOrTab(char32_t c) {
  if (c < 0x80) return c == 0x09 || c == 0x20;
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string displaySafeText(std::string_view text) {
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = replaceInvalidUtf8(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (byte < 0x80) {
      // ASCII's only hidden scalars are its controls, C0 and DEL.
      if (byte >= 0x20 && byte != 0x7F) out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || isHiddenFromDisplay(static_cast<char32_t>(c))) continue;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

char32_t nextScalar(std::string_view text, std::size_t& i) {
  std::size_t length = 0;
  const char32_t c = decodeAt(text, i, length);
  i += length;
  return c;
}

std::string_view scalarPrefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < count && i < text.size(); ++seen) nextScalar(text, i);
  return text.substr(0, std::min(i, text.size()));
}

std::string displaySafePrefix(std::string_view text, std::size_t count) {
  std::string safe = displaySafeText(text);
  safe.resize(scalarPrefix(safe, count).size());
  return safe;
}

std::string_view trimSpacesAndTabs(std::string_view text) { return trimWhere(text, isSpaceOrTab); }

bool isLetterOrNumber(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isDecimalDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isNumeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphabeticOrNumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || isNumeric(c);
}

std::strong_ordering plainOrder(std::string_view a, std::string_view b) {
  // UTF-8 byte order is scalar order, so the NFC forms compare as bytes;
  // ASCII is its own NFC form.
  if (isAscii(a) && isAscii(b)) return a <=> b;
  if (const auto byForm = nfcNormalized(a) <=> nfcNormalized(b); byForm != 0) return byForm;
  return a <=> b;
}

namespace {

// A root-locale collator at secondary strength (letters and accents count,
// case does not), opened once per process and kind. Comparing through a
// shared collator is safe from several threads; only opening it is not,
// which the statics' initialisation guards.
UCollator* openCaseBlindCollator(bool numeric) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* c = ucol_open("", &status);
  if (U_FAILURE(status)) return nullptr;
  if (numeric) ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setStrength(c, UCOL_SECONDARY);
  return U_SUCCESS(status) ? c : nullptr;
}

UCollator* naturalCollator() {
  static UCollator* collator = openCaseBlindCollator(true);
  return collator;
}

UCollator* caseBlindCollator() {
  static UCollator* collator = openCaseBlindCollator(false);
  return collator;
}

// The collator's answer, or nothing when it is missing or fails.
std::optional<UCollationResult> collate(UCollator* collator, std::string_view a, std::string_view b) {
  if (collator == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return r;
}

}  // namespace

std::strong_ordering naturalOrder(std::string_view a, std::string_view b) {
  if (const auto r = collate(naturalCollator(), a, b); r && *r != UCOL_EQUAL) {
    return *r == UCOL_LESS ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a <=> b;
}

std::string naturalOrderKey(std::string_view text) {
  UCollator* collator = naturalCollator();
  if (collator == nullptr) return {};
  // Ill-formed bytes become U+FFFD, as the collator reads them in UTF-8.
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Most keys fit here, and are then made in one call.
  std::array<uint8_t, 128> shortKey{};
  const int32_t length = ucol_getSortKey(collator, utf16.getBuffer(), utf16.length(), shortKey.data(),
                                         static_cast<int32_t>(shortKey.size()));
  if (length <= 0) return {};
  // The key's length counts its terminating zero byte, which is left out.
  if (static_cast<std::size_t>(length) <= shortKey.size()) {
    return std::string(reinterpret_cast<const char*>(shortKey.data()), static_cast<std::size_t>(length) - 1);
  }
  std::string key(static_cast<std::size_t>(length), '\0');
  ucol_getSortKey(collator, utf16.getBuffer(), utf16.length(), reinterpret_cast<uint8_t*>(key.data()), length);
  key.pop_back();
  return key;
}


std::weak_ordering caseInsensitiveOrder(std::string_view a, std::string_view b) {
  if (const auto r = collate(caseBlindCollator(), a, b)) {
    if (*r == UCOL_EQUAL) return std::weak_ordering::equivalent;
    return *r == UCOL_LESS ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return lowercased(a) <=> lowercased(b);
}

std::string capitalizedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool startOfWord = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = nextScalar(text, i);
    const auto scalar = static_cast<UChar32>(c);
    const bool space = u_isUWhiteSpace(scalar);
    const UChar32 mapped = space ? scalar : (startOfWord ? u_totitle(scalar) : u_tolower(scalar));
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, mapped, failed);
    if (!failed) out.append(bytes, static_cast<std::size_t>(length));
    startOfWord = space;
  }
  return out;
}

}  // namespace orvex::plugins
