/*
 * Turns a byte count into directory-page size text: below 1024 an integer with " B", otherwise a
 * fixed-notation quotient by the largest power-of-1024 unit it reaches.
 */
#include "zuza/browser/size_format.h"

#include <charconv>
#include <string_view>

namespace orvex::zuza::browser {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

std::string quotient(std::uint64_t bytes, std::uint64_t unit, std::string_view suffix) {
  double value = static_cast<double>(bytes) / static_cast<double>(unit);
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(digits, end) : std::string("0");
  // Fixed notation keeps only the digits the double needs, so 1536 bytes gives "1.5" and 2048
  // gives "2", which gets ".0" added.
  if (out.find('.') == std::string::npos) out += ".0";
  out.append(suffix);
  return out;
}

}  // namespace

std::string formatSize(std::uint64_t bytes) {
  if (bytes >= kGiB) return quotient(bytes, kGiB, " GiB");
  if (bytes >= kMiB) return quotient(bytes, kMiB, " MiB");
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  return quotient(bytes, kKiB, " KiB");
}

}  // namespace orvex::zuza::browser
