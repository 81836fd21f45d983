// The friction panel: one read-only content tree per snapshot, and the
// unavailable content for a message. Findings are shown as places to
// inspect, never as causes; history-wide caveats are shown once. Every text
// is cut to a byte limit at a character boundary. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/churn/model.h"

namespace orvex::churn {

inline constexpr std::size_t kTitleBytes = 120;
inline constexpr std::size_t kMessageBytes = 300;
inline constexpr std::size_t kDetailBytes = 240;
inline constexpr std::size_t kMetadataBytes = 80;
inline constexpr std::size_t kCaptionBytes = 500;
inline constexpr std::size_t kMaximumCaveats = 6;

json::Value frictionPanelContent(const ChurnscopeSnapshot& snapshot);
json::Value frictionUnavailableContent(const std::string& message);

// The longest prefix of whole user-perceived characters within `limit` bytes.
std::string clipPanelText(std::string_view text, std::size_t limit);

// The first finding's counter-evidence that every other finding also lists.
std::vector<std::string> sharedCounterevidence(const std::vector<FrictionFinding>& findings);

// 2023-11-14T22:13:20.000Z
std::string internetDateTime(Instant instant);
// Nov 14, in UTC
std::string shortDate(Instant instant);

}  // namespace orvex::churn
