// The largest state document a commit writes or recovery reads, apart from
// the store that frames it, so that what reads documents back (the commit
// check) can know it without the store.
#pragma once

#include <cstdint>

namespace orvex::divida {

inline constexpr std::uint64_t kMaxDocumentBytes = 67108864;  // 64 MiB

}  // namespace orvex::divida
