// Breaks a well-formed params object in one place, as a faulty client
// would: a member left out or sent twice, a list item given twice, a value
// of another type, a text the daemon must screen (empty, over-long, with a
// control byte or a credential marker, not UTF-8, an id in upper case), a
// number out of its range, or a member nobody defined. The place and the kind of break are drawn from the caller's
// generator, so that a seed replays them.
//
// Pure apart from the generator; thread-safe for distinct generators.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace orvex::e2e::mixed {

// `object` (a JSON object text) broken in one place, or `object` itself
// when it is not a JSON object.
std::string breakParams(std::string_view object, std::mt19937_64& rng);

}  // namespace orvex::e2e::mixed
