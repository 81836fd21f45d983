// The Unicode text rules the kit's values and panels share: trimming of
// white space and line breaks, equality and order of canonically equivalent
// texts, cutting at user-perceived character or scalar boundaries, the
// display-safe filter for text from outside, and the digit-aware order of
// names. Thread-safe.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::plugins {

// Removes white space and line breaks from both ends: the separators of
// category Z, tab, U+000A to U+000D and U+0085. Input is valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The lower-case form of valid UTF-8 text under the root locale's full case
// mapping (so one scalar can become several); what case-blind matching of
// names and search texts compares.
std::string lowercased(std::string_view text);

// True when the two texts are canonically equivalent (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);

// The longest prefix of whole user-perceived characters (extended grapheme
// clusters) that fits in `maximumBytes` UTF-8 bytes.
std::string_view graphemePrefixWithin(std::string_view text, std::size_t maximumBytes);

// The first `count` user-perceived characters of `text` (all of it when it
// has fewer).
std::string_view graphemePrefixCount(std::string_view text, std::size_t count);

// Calls `visit` with each user-perceived character of `text` in order while
// it answers true.
void forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit);

// The NFC form of valid UTF-8 text; ASCII comes back unchanged.
std::string nfcNormalized(std::string_view text);

// Text from files and peers the plug-in does not control, made safe to show:
// every scalar of general category Cc or Cf is dropped (C0 and C1 controls,
// line breaks and tabs, zero-width characters, marks and joiners, the byte
// order mark, and the bidirectional embeddings, overrides and isolates that
// could reorder or hide what is shown). Nothing else changes: no trimming,
// no normalisation, nothing put where a line break was. Bytes that are not
// valid UTF-8 (a file name, a branch) become U+FFFD, one for each ill-formed
// sequence, so a name is shown with a visible mark where it cannot be shown
// as it is; whoever acts on the name keeps its real bytes.
std::string displaySafeText(std::string_view text);

// The first `count` Unicode scalars of valid UTF-8 text.
std::string_view scalarPrefix(std::string_view text, std::size_t count);

// displaySafeText, then its first `count` scalars.
std::string displaySafePrefix(std::string_view text, std::size_t count);

// Removes spaces and tabs (category Zs and U+0009) from both ends; line
// feeds and carriage returns stay. Input is valid UTF-8.
std::string_view trimSpacesAndTabs(std::string_view text);

// A letter or a number in the Unicode sense (general categories L* and N*).
bool isLetterOrNumber(char32_t c);

// A decimal digit of any script (general category Nd).
bool isDecimalDigit(char32_t c);

// With a Unicode numeric type: digits of any script, other numbers such as
// superscripts and fractions, numerals such as Roman ones.
bool isNumeric(char32_t c);

// Alphabetic, or with a Unicode numeric type (digits, other numbers,
// numerals such as Roman ones or CJK ideographs with numeric values).
bool isAlphabeticOrNumeric(char32_t c);

// Decodes the scalar of valid UTF-8 text at `i` and advances `i` past it.
char32_t nextScalar(std::string_view text, std::size_t& i);

// Plain string order: Unicode scalar order of the NFC forms. Texts that are
// canonically equivalent but differ in bytes fall back to byte order, so a
// sort by this order is the same on every run.
std::strong_ordering plainOrder(std::string_view a, std::string_view b);

// True when valid UTF-8 text is its own NFC form, as ASCII always is.
bool isNfcNormalized(std::string_view text);

// Sorts `items` stably in plain order of `textOf(item)`, each text's NFC
// form made once rather than in every comparison, and kept only where it
// differs from the text. A text that `textOf` returns by reference is read
// where it lies; one it makes is made once. The items are then moved into
// place, so a long list needs little more room than an index per item.
template <typename T, typename TextOf>
void stableSortInPlainOrder(std::vector<T>& items, TextOf textOf) {
  constexpr bool kInPlace = std::is_lvalue_reference_v<decltype(textOf(items.front()))>;
  const std::size_t n = items.size();
  std::vector<std::string> made;
  if constexpr (!kInPlace) {
    made.reserve(n);
    for (const T& item : items) made.emplace_back(textOf(item));
  }
  const auto textAt = [&](std::size_t i) -> std::string_view {
    if constexpr (kInPlace) {
      return textOf(items[i]);
    } else {
      return made[i];
    }
  };
  constexpr std::size_t kSelf = static_cast<std::size_t>(-1);
  std::vector<std::string> forms;   // NFC forms that differ from their texts
  std::vector<std::size_t> formOf;  // an index into forms, or kSelf
  formOf.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (isNfcNormalized(textAt(i))) {
      formOf.push_back(kSelf);
    } else {
      formOf.push_back(forms.size());
      forms.push_back(nfcNormalized(textAt(i)));
    }
  }
  const auto formAt = [&](std::size_t i) -> std::string_view {
    return formOf[i] == kSelf ? textAt(i) : std::string_view(forms[formOf[i]]);
  };
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int byForm = formAt(a).compare(formAt(b)); byForm != 0) return byForm < 0;
    return textAt(a) < textAt(b);
  });
  // Position k takes the item that was at order[k], one cycle at a time.
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    T held = std::move(items[i]);
    std::size_t at = i;
    while (order[at] != i) {
      const std::size_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

// The order people expect of names: runs of digits by their value (G2
// before G10), letters without regard to case, root locale. Names that
// order treats as equal (G1 and g1, G01 and G1) fall back to byte order, so
// the result never depends on the order the names came in.
std::strong_ordering naturalOrder(std::string_view a, std::string_view b);

// The collation key of naturalOrder: two texts' keys compare as bytes the
// way naturalOrder compares the texts before its byte-order fallback, so a
// sort of many names computes each name's key once instead of collating in
// every comparison.
std::string naturalOrderKey(std::string_view text);

// The order of names under the root locale without regard to case: texts
// that differ only in letter case are equivalent (callers break such ties
// themselves). Digit runs compare as text here, unlike naturalOrder.
std::weak_ordering caseInsensitiveOrder(std::string_view a, std::string_view b);

// Each run of non-white-space characters with its first scalar in title
// case and the rest in lower case ("my APP" gives "My App").
std::string capitalizedWords(std::string_view text);

}  // namespace orvex::plugins
