/*
 * Validates and evaluates five-field schedule expressions and derives a routine's fixed jitter
 * second. parseScheduleExpression splits the text at blanks and tabs into five views. It then
 * hands each view to parseScheduleField with that field's range from kScheduleFieldRanges.
 * parseScheduleField cuts a field at commas and checks each item through parseScheduleItem, which
 * reads its numbers with parseScheduleNumber. scheduleFieldMatches re-reads the same field text at
 * match time and expects text the parser accepted, while routineScheduleJitter hashes the domain
 * text, key and expression and reduces four digest bytes to 0..maximum.
 */
#include "divida/records/orchestration/routine_schedule.h"

#include <algorithm>

#include "common/sha256.h"

namespace orvex::divida {
namespace {

// Every number of an expression fits in 8 bits.
constexpr std::uint32_t kMaxScheduleNumber = 255;
// Four digest bytes fill a uint32 exactly.
constexpr std::size_t kJitterDigestBytes = 4;

// Only blank and tab split fields; a newline or vertical tab stays inside a field, where the digit
// check refuses it.
bool isFieldSeparator(char c) { return c == ' ' || c == '\t'; }

// Decimal digits with "_" separators that are ignored; never "_" at either
// end; the value must stay within 8 bits at every step of the accumulation.
std::optional<std::uint32_t> parseScheduleNumber(std::string_view text) {
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after the multiply and again after the add keeps the value at most 255, so the
    // uint32 never overflows. "2550" stops when 255 * 10 = 2550, before its last digit is added,
    // while "00000000059" stays 0 until the 5, then reaches 59.
    value *= 10;
    if (value > kMaxScheduleNumber) return std::nullopt;
    value += static_cast<std::uint32_t>(c - '0');
    if (value > kMaxScheduleNumber) return std::nullopt;
  }
  return value;
}

bool parseScheduleItem(std::string_view item, std::uint8_t minimum, std::uint8_t maximum) {
  if (item.empty()) return false;
  std::string_view base = item;
  const std::size_t slash = item.find('/');
  const bool hasStep = slash != std::string_view::npos;
  if (hasStep) {
    base = item.substr(0, slash);
    const std::optional<std::uint32_t> step = parseScheduleNumber(item.substr(slash + 1));
    // A second "/" is not a digit, so the step's parse refuses it.
    if (!step || *step < kMinScheduleStep) return false;
  }
  // Only the exact text "*" passes here, with or without a step; "*5" and "**" fall through and
  // fail as numbers.
  if (base == "*") return true;
  const std::size_t dash = base.find('-');
  if (dash == std::string_view::npos) {
    if (hasStep) return false;  // a step follows only "*" or a range
    const std::optional<std::uint32_t> n = parseScheduleNumber(base);
    return n && *n >= minimum && *n <= maximum;
  }
  // A second "-" is not a digit, so the upper bound's parse refuses it.
  const std::optional<std::uint32_t> low = parseScheduleNumber(base.substr(0, dash));
  const std::optional<std::uint32_t> high = parseScheduleNumber(base.substr(dash + 1));
  return low && high && *low >= minimum && *high <= maximum && *low <= *high;
}

}  // namespace

// Items are the text between commas, so a leading or trailing comma or ",," yields an empty item,
// which parseScheduleItem refuses; the first refused item ends the scan.
bool parseScheduleField(std::string_view field, std::uint8_t minimum, std::uint8_t maximum) {
  if (field.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!parseScheduleItem(item, minimum, maximum)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Returns on the first matching item, reading each item's low and high from its own text. "*"
// spans minimum up to 255, relying on value already lying in the field's range. With "10-50/5" and
// value 25, low is 10 and (25 - 10) % 5 == 0, so it matches; value 27 leaves remainder 2.
bool scheduleFieldMatches(std::string_view field, std::uint8_t minimum, unsigned value) {
  std::size_t start = 0;
  // "<=" lets a trailing empty item be visited; after the last item start becomes size + 1 and the
  // loop ends.
  while (start <= field.size()) {
    const std::size_t comma = std::min(field.find(',', start), field.size());
    std::string_view item = field.substr(start, comma - start);
    start = comma + 1;
    std::uint32_t step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      // A step that does not parse becomes 0, and the item is skipped below instead of being used
      // as a divisor.
      step = parseScheduleNumber(item.substr(slash + 1)).value_or(0);
      item = item.substr(0, slash);
    }
    std::uint32_t low = minimum;
    std::uint32_t high = kMaxScheduleNumber;
    if (item != "*") {
      const std::size_t dash = item.find('-');
      // With no dash, substr(0, npos) is the whole item and b repeats a, so N acts as the range
      // N-N.
      const std::optional<std::uint32_t> a = parseScheduleNumber(item.substr(0, dash));
      const std::optional<std::uint32_t> b =
          dash == std::string_view::npos ? a : parseScheduleNumber(item.substr(dash + 1));
      // A field the parser refused has no item that matches.
      if (!a || !b) continue;
      low = *a;
      high = *b;
    }
    if (step == 0) continue;
    if (value >= low && value <= high && (value - low) % step == 0) return true;
  }
  return false;
}

std::optional<ScheduleFields> parseScheduleExpression(std::string_view expression) {
  if (expression.empty() || expression.size() > kMaxScheduleExpressionBytes) return std::nullopt;
  ScheduleFields parsed;
  std::size_t count = 0;
  std::size_t i = 0;
  // Each pass skips a run of separators, then takes a run of non-separators as one field, so
  // leading, trailing or repeated blanks and tabs never make empty fields.
  while (i < expression.size()) {
    while (i < expression.size() && isFieldSeparator(expression[i])) ++i;
    if (i == expression.size()) break;
    const std::size_t start = i;
    while (i < expression.size() && !isFieldSeparator(expression[i])) ++i;
    // A sixth field is refused as soon as it is found, which also keeps the write inside the
    // five-slot array.
    if (count == kScheduleFieldCount) return std::nullopt;
    parsed.fields[count++] = expression.substr(start, i - start);
  }
  if (count != kScheduleFieldCount) return std::nullopt;
  // Fields are checked in table order, each against its own range, so "* * * * 7" fails on the
  // day-of-week field.
  for (std::size_t f = 0; f < kScheduleFieldCount; ++f) {
    if (!parseScheduleField(parsed.fields[f], kScheduleFieldRanges[f].minimum, kScheduleFieldRanges[f].maximum)) {
      return std::nullopt;
    }
  }
  return parsed;
}

// The same key, expression and maximum always give the same second. The first four digest bytes
// are read big-endian into head; if head were 125 and the maximum 59, the result would be 125 % 60
// = 5.
std::uint32_t routineScheduleJitter(const RoutineSchedule& schedule, std::string_view key) {
  const std::uint32_t maximum = schedule.deterministicJitterSeconds;
  if (maximum == 0) return 0;
  Sha256 hash;
  hash.update(kRoutineScheduleJitterDomain);
  hash.update(key);
  hash.update(schedule.expression);
  const Sha256Bytes digest = hash.finish();
  std::uint32_t head = 0;
  for (std::size_t b = 0; b < kJitterDigestBytes; ++b) head = (head << 8) | digest[b];
  // Computed in 64 bits: a maximum of 2^32 - 1 makes the modulus 2^32.
  return static_cast<std::uint32_t>(std::uint64_t{head} % (std::uint64_t{maximum} + 1));
}

}  // namespace orvex::divida
