/*
 * Builds the JSON nodes and rows of the progress panel. Most text shown to the user is cut by
 * clippedDisplayText to a limit for its kind (title, message, detail or label), while kinds,
 * tones, ids and image names are copied as given. Optional fields are added only when present, so
 * an absent one is a missing key rather than null. Also formats home-relative paths and rounded
 * verified percentages for the same panel.
 */
#include "plugins/progress/nodes.h"

#include <utility>

#include "common/posix/account_home.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

// The prefix comes from plugins::displaySafePrefix with the same limit.
std::string clippedDisplayText(std::string_view text, std::size_t limit) {
  return plugins::displaySafePrefix(text, limit);
}

json::Value jsonText(std::string_view text) { return json::Value::string(std::string(text)); }

namespace {
json::Value clipped(std::string_view text, std::size_t limit) {
  return json::Value::string(clippedDisplayText(text, limit));
}
}  // namespace

// Title and message are clipped; kind and systemImageName are copied unchanged.
json::Value stateNode(std::string_view kind, std::string_view title, std::string_view message,
                      std::string_view systemImageName) {
  return json::Value::object({{"type", jsonText("state")},
                              {"kind", jsonText(kind)},
                              {"title", clipped(title, kTitleScalars)},
                              {"message", clipped(message, kMessageScalars)},
                              {"systemImageName", jsonText(systemImageName)}});
}

json::Value textNode(std::string_view text, std::string_view style, std::string_view tone) {
  return json::Value::object({{"type", jsonText("text")},
                              {"text", clipped(text, kMessageScalars)},
                              {"style", jsonText(style)},
                              {"tone", jsonText(tone)}});
}

// Unlike most builders here, the section title and subtitle are not clipped.
json::Value sectionNode(std::string_view title, std::optional<std::string_view> subtitle,
                        std::string_view systemImageName, json::Array children) {
  json::Value node = json::Value::object({{"type", jsonText("section")},
                                          {"title", jsonText(title)},
                                          {"systemImageName", jsonText(systemImageName)},
                                          {"children", json::Value::array(std::move(children))}});
  if (subtitle) node.set("subtitle", jsonText(*subtitle));
  return node;
}

json::Value stackNode(json::Array children, std::string_view direction) {
  return json::Value::object({{"type", jsonText("stack")},
                              {"direction", jsonText(direction)},
                              {"children", json::Value::array(std::move(children))}});
}

// Only the title is clipped; the id is copied exactly as given.
json::Value buttonNode(std::string_view id, std::string_view title, std::string_view systemImageName) {
  return json::Value::object({{"type", jsonText("button")},
                              {"id", jsonText(id)},
                              {"title", clipped(title, kTitleScalars)},
                              {"systemImageName", jsonText(systemImageName)}});
}

json::Value dividerNode() { return json::Value::object({{"type", jsonText("divider")}}); }

json::Value choiceOption(std::string_view value, std::string_view label) {
  return json::Value::object({{"value", jsonText(value)}, {"label", clipped(label, kTitleScalars)}});
}

// The value gets the detail limit while the label gets the title limit. Tone and image are added
// only when given.
json::Value keyValueRow(std::string_view label, std::string_view value, std::optional<std::string_view> tone,
                        std::optional<std::string_view> systemImageName) {
  json::Value row =
      json::Value::object({{"label", clipped(label, kTitleScalars)}, {"value", clipped(value, kDetailScalars)}});
  if (tone) row.set("tone", jsonText(*tone));
  if (systemImageName) row.set("systemImageName", jsonText(*systemImageName));
  return row;
}

// The direction key is added only when a direction is given.
json::Value columnAction(std::string_view column, std::string_view id, std::optional<std::string_view> direction) {
  json::Value action = json::Value::object({{"column", jsonText(column)}, {"id", jsonText(id)}});
  if (direction) action.set("direction", jsonText(*direction));
  return action;
}

// The value string is moved in without clipping; only the detail is clipped.
json::Value metric(std::string_view label, std::string value, std::string_view tone, std::string_view detail,
                   std::string_view systemImageName) {
  return json::Value::object({{"label", jsonText(label)},
                              {"value", json::Value::string(std::move(value))},
                              {"tone", jsonText(tone)},
                              {"detail", clipped(detail, kTitleScalars)},
                              {"systemImageName", jsonText(systemImageName)}});
}

// showsColumnHeader is left out unless a value is given, including an explicit false.
json::Value plainList(json::Array items, std::optional<bool> showsColumnHeader) {
  json::Value list =
      json::Value::object({{"type", jsonText("list")}, {"items", json::Value::array(std::move(items))}});
  if (showsColumnHeader) list.set("showsColumnHeader", json::Value::boolean(*showsColumnHeader));
  return list;
}

// The value, metadata and updated fields use the label limit and the detail field uses the detail
// limit. isExpanded is sent only with an actionID, so a row without an action carries no expansion
// state.
json::Value listItem(const ListItem& item) {
  json::Value row = json::Value::object({{"title", clipped(item.title, kTitleScalars)},
                                         {"detail", clipped(item.detail, kDetailScalars)},
                                         {"value", clipped(item.value, kLabelScalars)},
                                         {"tone", jsonText(item.tone)},
                                         {"systemImageName", jsonText(item.systemImageName)}});
  if (item.metadata) row.set("metadata", clipped(*item.metadata, kLabelScalars));
  if (item.updated) row.set("updated", clipped(*item.updated, kLabelScalars));
  if (item.actionID) {
    row.set("actionID", jsonText(*item.actionID));
    row.set("isExpanded", json::Value::boolean(item.isExpanded));
  }
  return row;
}

// A row with no action: it has no metadata, updated, actionID or isExpanded keys.
json::Value moreRow(std::string_view title, std::string_view detail) {
  return listItem(ListItem{.title = title,
                           .detail = detail,
                           .value = "More",
                           .tone = "secondary",
                           .systemImageName = "ellipsis.circle",
                           .metadata = std::nullopt,
                           .updated = std::nullopt,
                           .actionID = std::nullopt});
}

// The minimum is always 0; value and maximum are passed through as given.
json::Value progressNode(std::string_view label, std::int64_t value, std::int64_t maximum, std::string_view detail,
                         std::string_view tone) {
  return json::Value::object({{"type", jsonText("progress")},
                              {"label", clipped(label, kTitleScalars)},
                              {"value", json::Value::integer(value)},
                              {"minimum", json::Value::integer(0)},
                              {"maximum", json::Value::integer(maximum)},
                              {"detail", clipped(detail, kTitleScalars)},
                              {"tone", jsonText(tone)}});
}

// With home "/h": "/h" gives "~", "/h/x" gives "~/x", and "/hx" stays "/hx" because the byte after
// the prefix is not '/'. An empty home turns off abbreviation. Invalid UTF-8 in the remaining text
// is replaced in every case.
std::string abbreviatedPath(std::string_view path, std::string_view home) {
  if (home.empty()) return replaceInvalidUtf8(path);
  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~" + replaceInvalidUtf8(path.substr(home.size()));
  }
  return replaceInvalidUtf8(path);
}

// When no home folder is found, the empty string turns off abbreviation.
std::string abbreviatedPath(std::string_view path) { return abbreviatedPath(path, userHomeFolder().value_or("")); }

// A total below 1 counts as complete. Otherwise, met 1 of 3 gives (200 + 3) / 6 = 33, and met 1 of
// 8 gives 208 / 16 = 13 (12.5 rounded up).
std::int64_t roundedPercent(std::int64_t met, std::int64_t total) {
  if (total < 1) return 100;
  // Integer rounding, halves away from zero for the non-negative counts here.
  return (200 * met + total) / (2 * total);
}

// Abandoned gates count toward the total but not as verified. For example, 2 met, 1 unmet and 1
// abandoned gives "2 of 4 verified", then kDot, then "50%".
std::string verifiedSummary(std::int64_t met, std::int64_t unmet, std::int64_t abandoned) {
  const std::int64_t total = met + unmet + abandoned;
  return std::to_string(met) + " of " + std::to_string(total) + " verified" + std::string(kDot) +
         std::to_string(roundedPercent(met, total)) + "%";
}

}  // namespace orvex::progress
