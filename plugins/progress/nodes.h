// The vocabulary of the progress panel's content tree: builders for the
// nodes and records the panel emits, the clip rule for shown texts, and two
// small text helpers (home-relative paths, the verified summary). Every
// builder returns a fresh JSON object; members with no value are left out,
// never written as null. Member order is free: the writer sorts keys.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace orvex::progress {

// Unicode scalars kept of a shown text, by the kind of member it fills.
inline constexpr std::size_t kLabelScalars = 80;     // short values, labels of choices
inline constexpr std::size_t kTitleScalars = 120;    // titles, metric details
inline constexpr std::size_t kDetailScalars = 240;   // row details, key-value values
inline constexpr std::size_t kMessageScalars = 300;  // texts and state messages

// " · ": the separator of headings, subtitles and details.
inline constexpr std::string_view kDot = " \u00b7 ";

// Text from outside made safe to show, then cut to its first `limit`
// scalars; nothing is appended at a cut.
std::string clippedDisplayText(std::string_view text, std::size_t limit);

json::Value jsonText(std::string_view text);

json::Value stateNode(std::string_view kind, std::string_view title, std::string_view message,
                      std::string_view systemImageName);
json::Value textNode(std::string_view text, std::string_view style, std::string_view tone);
// Title and subtitle are stored as given.
json::Value sectionNode(std::string_view title, std::optional<std::string_view> subtitle,
                        std::string_view systemImageName, json::Array children);
json::Value stackNode(json::Array children, std::string_view direction);
json::Value buttonNode(std::string_view id, std::string_view title, std::string_view systemImageName);
json::Value dividerNode();
json::Value choiceOption(std::string_view value, std::string_view label);
json::Value keyValueRow(std::string_view label, std::string_view value, std::optional<std::string_view> tone,
                        std::optional<std::string_view> systemImageName);
json::Value columnAction(std::string_view column, std::string_view id, std::optional<std::string_view> direction);
// A metric tile; label and value as given, the detail clipped.
json::Value metric(std::string_view label, std::string value, std::string_view tone, std::string_view detail,
                   std::string_view systemImageName);
// A list without column labels: {"type":"list","items":[...]} plus
// showsColumnHeader when given.
json::Value plainList(json::Array items, std::optional<bool> showsColumnHeader);

// The members every list item has, clipped; callers add the optional ones.
struct ListItem {
  std::string_view title;
  std::string_view detail;
  std::string_view value;
  std::string_view tone;
  std::string_view systemImageName;
  std::optional<std::string_view> metadata;
  std::optional<std::string_view> updated;
  std::optional<std::string_view> actionID;
  bool isExpanded = false;  // written whenever actionID is
};
json::Value listItem(const ListItem& item);
// The last row of a list that a bound cut: what was left out and why, with
// the value "More"; it carries no action.
json::Value moreRow(std::string_view title, std::string_view detail);

// A progress bar: value and maximum are whole here, so they are written
// without a fraction; the minimum is the integer 0.
json::Value progressNode(std::string_view label, std::int64_t value, std::int64_t maximum, std::string_view detail,
                         std::string_view tone);

// `path` written relative to `home` ("~", "~/..."), or unchanged when it
// lies outside it, as text to show: bytes that are not UTF-8 become U+FFFD.
// The one-argument form uses the user's home folder.
std::string abbreviatedPath(std::string_view path, std::string_view home);
std::string abbreviatedPath(std::string_view path);

// met / total as a whole percentage, halves away from zero; 100 without
// any gate.
std::int64_t roundedPercent(std::int64_t met, std::int64_t total);

// "<met> of <total> verified · <percent>%".
std::string verifiedSummary(std::int64_t met, std::int64_t unmet, std::int64_t abandoned);

}  // namespace orvex::progress
