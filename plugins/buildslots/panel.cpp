/*
 * Builds the JSON node tree for the build-slot panel from a store snapshot. buildSlotPanelContent
 * stacks vertically a state node, a metric grid, up to three sections of record rows (selected
 * worktree, active queue, recent results), an optional warning caption and a fixed privacy
 * caption. Titles, details, messages and notes pass through limitPanelText, which keeps them
 * within a byte limit by cutting on grapheme boundaries and adding an ellipsis, and shows an em
 * dash for empty text. Each row carries an actionID of the form "open-<section>-<ticket>", which
 * is what a press on that row sends back.
 */
#include "plugins/buildslots/panel.h"

#include <cmath>
#include <filesystem>

#include "plugins/kit/unicode_text.h"

namespace orvex::slotkeeper {

namespace {

// Separator used between the parts of row details, section titles and joined notes.
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kEmDash = "\u2014";
// Byte limits of the panel's texts.
constexpr std::size_t kTitleBytes = 120;
constexpr std::size_t kDetailBytes = 240;
constexpr std::size_t kMessageBytes = 300;
constexpr std::size_t kNoteBytes = 500;

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

std::string count(std::int64_t n) { return std::to_string(n); }
// Any count other than one, zero included, takes the "s".
std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// For example, "/w/app" gives "app".
std::string lastComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Builds a caption line, cut to the 500-byte note limit.
json::Value textNode(std::string_view text, std::string_view tone, std::string_view image) {
  return json::Value::object({{"type", str("text")},
                              {"text", str(limitPanelText(text, kNoteBytes))},
                              {"style", str("caption")},
                              {"tone", str(tone)},
                              {"systemImageName", str(image)}});
}

// Picks one of three states: nothing active gives "empty"; at least one running build gives
// counts; active requests with none running give "loading".
json::Value stateNode(const SlotkeeperSnapshot& s) {
  std::string kind = "empty";
  std::string title;
  std::string message;
  std::string image;
  if (s.active.empty()) {
    title = "No builds are waiting";
    message = !s.recent.empty() ? "The queue is clear; recent results remain below."
                                : "Orvex build entry points will appear here when invoked.";
    image = "checkmark.circle";
  } else if (const std::int64_t running = s.runningCount(); running >= 1) {
    // For example, 2 running and 1 queued give "2 builds running" and "1 queued request remains."
    title = count(running) + " build" + plural(running) + " running";
    const std::int64_t queued = s.queuedCount();
    message = queued >= 1 ? count(queued) + " queued request" + plural(queued) + " " +
                                (queued == 1 ? "remains" : "remain") + "."
                          : "No non-joined request is waiting.";
    image = "hammer.circle.fill";
  } else {
    kind = "loading";
    title = "Build requests are waiting";
    message = "The oldest eligible checkout will receive the next machine slot.";
    image = "hourglass";
  }
  return json::Value::object({{"type", str("state")},
                              {"kind", str(kind)},
                              {"title", str(limitPanelText(title, kTitleBytes))},
                              {"message", str(limitPanelText(message, kMessageBytes))},
                              {"systemImageName", str(image)}});
}

json::Value metric(std::string_view label, std::int64_t value, std::string_view detail,
                   std::string_view tone, std::string_view image) {
  return json::Value::object({{"label", str(label)},
                              {"value", str(count(value))},
                              {"detail", str(limitPanelText(detail, kDetailBytes))},
                              {"tone", str(tone)},
                              {"systemImageName", str(image)}});
}

// Always four metrics in a fixed order; each tone falls back to "neutral" when its count is zero.
json::Value metricGrid(const SlotkeeperSnapshot& s) {
  const std::int64_t running = s.runningCount();
  const std::int64_t queued = s.queuedCount();
  const std::int64_t joined = s.joinedCount();
  const std::int64_t saved = s.savedCount();
  json::Array metrics{
      metric("Running", running, count(s.slotsInUse) + " machine slot" + plural(s.slotsInUse) + " held",
             running > 0 ? "accent" : "neutral", "hammer.fill"),
      metric("Queued", queued, nextWaitingText(s), queued > 0 ? "warning" : "neutral", "list.number"),
      metric("Joined", joined, "Identical in-flight requests", joined > 0 ? "success" : "neutral",
             "arrow.triangle.merge"),
      metric("Saved", saved, "Recent duplicate builds avoided", saved > 0 ? "success" : "neutral",
             "leaf"),
  };
  return json::Value::object({{"type", str("metricGrid")}, {"metrics", json::Value::array(std::move(metrics))}});
}

json::Value section(std::string_view title, std::string_view subtitle, std::string_view image,
                    json::Value list) {
  return json::Value::object({{"type", str("section")},
                              {"title", str(limitPanelText(title, kTitleBytes))},
                              {"subtitle", str(limitPanelText(subtitle, kDetailBytes))},
                              {"systemImageName", str(image)},
                              {"children", json::Value::array({std::move(list)})}});
}

// The interrupted and deduplicated flags take precedence over the state word, interrupted first.
std::string valueText(const SlotkeeperRecord& r) {
  if (r.wasInterrupted) return "Interrupted";
  if (r.wasDeduplicated) return "Joined \u2713";
  switch (r.state) {
    case SlotkeeperState::queued: return "Queued";
    case SlotkeeperState::joined: return "Joined";
    case SlotkeeperState::running: return "Running";
    case SlotkeeperState::completed: return "Passed";
    case SlotkeeperState::failed: return "Failed " + (r.exitCode ? std::to_string(*r.exitCode) : "");
    case SlotkeeperState::abandoned: return "Abandoned";
  }
  return {};
}

// Depends on the state alone, so an interrupted running record keeps the running tone while its
// value reads "Interrupted".
std::pair<std::string_view, std::string_view> toneAndImage(SlotkeeperState state) {
  switch (state) {
    case SlotkeeperState::queued: return {"warning", "clock"};
    case SlotkeeperState::joined: return {"warning", "arrow.triangle.merge"};
    case SlotkeeperState::running: return {"accent", "hammer.fill"};
    case SlotkeeperState::completed: return {"success", "checkmark.circle.fill"};
    case SlotkeeperState::failed: return {"error", "xmark.circle.fill"};
    case SlotkeeperState::abandoned: return {"error", "person.crop.circle.badge.xmark"};
  }
  return {};
}

}  // namespace

// For a 200-byte text with a limit of 120, room is 120 − 3 = 117, because the ellipsis is 3 bytes
// in UTF-8. The result is a grapheme prefix of at most 117 bytes plus the ellipsis. Limits below 3
// leave room 0, so only the ellipsis remains.
std::string limitPanelText(std::string_view text, std::size_t maximumBytes) {
  if (text.empty()) return std::string(kEmDash);
  if (text.size() <= maximumBytes) return std::string(text);
  const std::size_t room = maximumBytes >= kEllipsis.size() ? maximumBytes - kEllipsis.size() : 0;
  return std::string(plugins::graphemePrefixWithin(text, room)) + std::string(kEllipsis);
}

// The age is truncated to whole seconds and shown in its largest unit: 59 gives "59s", 90 gives
// "1m", 3,725 gives "1h", and 90,000 gives "1d". Future or non-finite times count as 0s.
std::string relativeAgeLabel(Seconds time, Seconds now) {
  const double difference = now - time;
  const std::int64_t age =
      std::isfinite(difference) && difference > 0 ? static_cast<std::int64_t>(std::trunc(difference)) : 0;
  if (age < 60) return std::to_string(age) + "s";
  if (age < 3'600) return std::to_string(age / 60) + "m";
  if (age < 86'400) return std::to_string(age / 3'600) + "h";
  return std::to_string(age / 86'400) + "d";
}

// Takes the queued active record with the lowest ticket; joined and running records are never
// named.
std::string nextWaitingText(const SlotkeeperSnapshot& s) {
  const SlotkeeperRecord* next = nullptr;
  for (const auto& r : s.active) {
    if (r.state == SlotkeeperState::queued && (next == nullptr || r.ticket < next->ticket)) next = &r;
  }
  if (next == nullptr) return "No independent request waiting";
  return "Next: " + next->branch + std::string(kDot) + next->recipe;
}

json::Value recordList(std::vector<json::Value> rows) {
  return json::Value::object({{"type", str("list")},
                              {"items", json::Value::array(std::move(rows))},
                              {"leadingLabel", str("Build")},
                              {"metadataLabel", str("Ticket")},
                              {"updatedLabel", str("Updated")},
                              {"valueLabel", str("State")},
                              {"showsColumnHeader", json::Value::boolean(true)}});
}

// The detail joins the branch, the requester kind with at most kRequesterIDShownCharacters
// graphemes of the requester id, and flags for a changed tree and an exited process.
json::Value recordRow(const SlotkeeperRecord& r, Seconds now, bool withWorktreeName,
                      std::string_view sectionWord) {
  std::vector<std::string> parts;
  // The selected-worktree section already names its worktree in the title, so its rows show only
  // the branch.
  parts.push_back(withWorktreeName ? lastComponent(r.worktree) + std::string(kDot) + r.branch : r.branch);
  parts.push_back(r.requesterKind +
                  (r.requesterID ? std::string(kDot) +
                                       std::string(plugins::graphemePrefixCount(
                                           *r.requesterID, kRequesterIDShownCharacters))
                                 : ""));
  if (r.isDirty) parts.emplace_back("changed tree");
  if (r.wasInterrupted) parts.emplace_back("process exited");
  std::string detail;
  // Parts are joined with the dot separator, with none before the first part.
  for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? std::string(kDot) : "") + parts[i];
  const auto [tone, image] = toneAndImage(r.state);
  const std::string ticket = std::to_string(r.ticket);
  return json::Value::object({{"title", str(limitPanelText(r.recipe, kTitleBytes))},
                              {"detail", str(limitPanelText(detail, kDetailBytes))},
                              {"metadata", str("#" + ticket)},
                              {"updated", str(relativeAgeLabel(updatedAt(r), now))},
                              {"value", str(valueText(r))},
                              {"tone", str(tone)},
                              {"systemImageName", str(image)},
                              {"actionID", str("open-" + std::string(sectionWord) + "-" + ticket)}});
}

json::Value buildSlotPanelContent(const SlotkeeperSnapshot& s, Seconds now) {
  json::Array children{stateNode(s), metricGrid(s)};
  const auto selected = s.selectedRecords();
  if (!selected.empty()) {
    std::vector<json::Value> rows;
    // Only the selected section is capped, at kSelectedRowLimit rows; the active and recent
    // sections list every record they are given.
    for (std::size_t i = 0; i < selected.size() && i < kSelectedRowLimit; ++i) {
      rows.push_back(recordRow(selected[i], now, false, "selected"));
    }
    // The title names the worktree's last path component, and the subtitle gives the full path.
    children.push_back(section("Selected worktree" + std::string(kDot) + lastComponent(*s.selectedWorkspace),
                               *s.selectedWorkspace, "scope", recordList(std::move(rows))));
  }
  if (!s.active.empty()) {
    std::vector<json::Value> rows;
    for (const auto& r : s.active) rows.push_back(recordRow(r, now, true, "active"));
    const auto n = static_cast<std::int64_t>(s.active.size());
    children.push_back(section("Active queue",
                               count(n) + " build request" + plural(n) + " across worktrees",
                               "rectangle.stack.badge.play", recordList(std::move(rows))));
  }
  if (!s.recent.empty()) {
    std::vector<json::Value> rows;
    for (const auto& r : s.recent) rows.push_back(recordRow(r, now, true, "recent"));
    children.push_back(section("Recent results", "Completed, failed, and interrupted requests",
                               "clock.arrow.circlepath", recordList(std::move(rows))));
  }
  std::vector<std::string> notes;
  // All warnings are joined into one caption rather than shown as separate nodes.
  if (s.malformedCount >= 1) notes.push_back(count(s.malformedCount) + " malformed record(s) were ignored");
  if (const auto interrupted = s.interruptedCount(); interrupted >= 1) {
    notes.push_back(count(interrupted) + " crashed build record(s) shown as interrupted");
  }
  if (s.truncated) notes.emplace_back("Output was bounded and explicitly truncated");
  if (!notes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? std::string(kDot) : "") + notes[i];
    children.push_back(textNode(joined, "warning", "exclamationmark.triangle"));
  }
  // The privacy caption is always the last child, whatever else is shown.
  children.push_back(textNode(
      "Local metadata only \u00b7 command arguments, environment values, source contents, and logs are not read.",
      "secondary", "lock.shield"));
  return json::Value::object({{"type", str("stack")},
                              {"direction", str("vertical")},
                              {"children", json::Value::array(std::move(children))}});
}

}  // namespace orvex::slotkeeper
