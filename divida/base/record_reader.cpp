#include "divida/base/record_reader.h"

#include <quadmath.h>

#include <new>

namespace orvex::divida {
namespace {

__extension__ typedef __float128 Float128;

}  // namespace

Result<Int128> parseFloatFormInteger(std::string_view text, Int128 min, Int128 max) {
  // strtoflt128 would also take hex floats, "inf", "nan" and leading blanks.
  if (!json::isJsonNumberText(text)) return fail(Error::InvalidNumber);
  const std::string copy(text);
  char* end = nullptr;
  const Float128 value = strtoflt128(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return fail(Error::InvalidNumber);
  if (isinfq(value)) return fail(Error::Overflow);
  if (truncq(value) != value) return fail(Error::InvalidNumber);
  // Compare in the float domain first: a value far outside 128 bits must not
  // be converted.
  if (value < static_cast<Float128>(min) || value > static_cast<Float128>(max)) return fail(Error::Overflow);
  const auto whole = static_cast<Int128>(value);
  if (whole < min || whole > max) return fail(Error::Overflow);
  return whole;
}

}  // namespace orvex::divida
