/*
 * Builds the JSON node tree for one inspected pipeline: a headline badge, a completion bar, a
 * metric grid, plan and location key-value groups, two folder buttons and, when the scope has gate
 * items, a gate checklist. The checklist filters the gates by the chosen list and keeps their
 * order. It holds the serialised rows to a byte budget and counts the rest into one "more" row.
 * When a listed row's key matches the inspected key, that row's list is split around an inspection
 * section for the gate. Both public entry points have thin wrappers that drop the count of gates
 * left out.
 */
#include "plugins/progress/pipeline_detail.h"

#include <optional>
#include <string>

#include "common/utf8.h"
#include "plugins/progress/nodes.h"
#include "plugins/progress/overview.h"
#include "plugins/progress/pipeline_table.h"
#include "plugins/progress/view_state.h"

namespace orvex::progress {

namespace {

// The texts one gate state shows: `row` is a list row's value, `tone` and `symbol` style that row,
// and `status` is the Status line of the gate's inspection.
struct GateStateTexts {
  std::string_view row;
  std::string_view tone;
  std::string_view symbol;
  std::string_view status;
};

// Looks up the fixed texts for a state; only `tone` varies the colour, with Met as success,
// Abandoned and Invalid as error, Checked as neutral and the rest as warning.
GateStateTexts textsOf(GateState state) {
  switch (state) {
    case GateState::Met:
      return {"Verified", "success", "checkmark.circle", "Verified by strict status and current evidence"};
    case GateState::Unmet:
      return {"Runnable, unchecked", "warning", "circle", "Still to do"};
    case GateState::Manual:
      return {"Manual evidence", "warning", "person.text.rectangle", "Manual evidence needed"};
    case GateState::Stale:
      return {"Stale evidence", "warning", "checkmark.circle.badge.questionmark", "Stale or unbound automatic evidence"};
    case GateState::Checked:
      return {"Checked mark", "neutral", "circle.dashed", "Checked ledger mark; not verified"};
    case GateState::Abandoned:
      return {"Abandoned", "error", "exclamationmark.octagon", "Abandoned"};
    case GateState::Invalid:
      return {"Invalid", "error", "xmark.octagon", "Invalid gate definition"};
  }
  // Reached only for a value outside the listed enumerators, which gets four empty views.
  return {};
}

// A choice of the gate-list select: its value, its option label and the
// title of its empty state.
struct GateListKind {
  // Compared with the caller's gate-list choice and echoed as the select's value; `label` is an
  // owned string because it embeds the count.
  std::string_view value;
  std::string label;
  std::string_view emptyTitle;
};

// Decides membership by list name: "completed" holds only Met gates, "abandoned" holds only
// Abandoned ones and "all" holds every gate.
bool listed(std::string_view list, GateState state) {
  if (list == "completed") return state == GateState::Met;
  if (list == "abandoned") return state == GateState::Abandoned;
  if (list == "all") return true;
  // "remaining", and any other name, holds every state but Met and Abandoned, so Manual, Stale,
  // Checked and Invalid gates count as still to do alongside Unmet.
  return state != GateState::Met && state != GateState::Abandoned;
}

// Builds the expanded section for one gate: eight key-value rows and a reveal button, titled by
// the gate and subtitled by ledger name and ID.
json::Value gateInspection(const GateItem& gate, std::string_view scopeKey, std::size_t index) {
  const std::string dot(kDot);
  const GateStateTexts texts = textsOf(gate.state);
  json::Array rows;
  // Only an abandoned gate gets an error tone on its Status row; every other state leaves the tone
  // unset.
  rows.push_back(keyValueRow("Status", texts.status,
                             gate.state == GateState::Abandoned ? std::optional<std::string_view>("error")
                                                                 : std::nullopt,
                             std::nullopt));
  rows.push_back(keyValueRow("Gate ID", gate.id, std::nullopt, std::nullopt));
  rows.push_back(keyValueRow("Ledger", abbreviatedPath(gate.ledgerPath), std::nullopt, "doc.text"));
  // Absent CHECK, EXPECT, CWD and evidence fields show a fixed explanatory text instead of being
  // dropped, so the group always has eight rows.
  rows.push_back(keyValueRow("CHECK", gate.check.value_or("No CHECK declared"), std::nullopt, std::nullopt));
  rows.push_back(keyValueRow("EXPECT", gate.expect.value_or("No EXPECT declared"), std::nullopt, std::nullopt));
  rows.push_back(
      keyValueRow("CWD", gate.cwd.value_or("Default checker working directory"), std::nullopt, std::nullopt));
  rows.push_back(keyValueRow("Evidence", gate.evidence.value_or("No evidence recorded"), std::nullopt, std::nullopt));
  rows.push_back(keyValueRow("Evidence interpretation", gate.evidenceDetail.value_or("Unavailable"), std::nullopt,
                             std::nullopt));
  json::Value group =
      json::Value::object({{"type", jsonText("keyValueGroup")}, {"rows", json::Value::array(std::move(rows))}});
  // `index` is the gate's position in the full item vector, not in the filtered listing; for scope
  // key "scope.0" and index 0 the id is "reveal-ledger.scope.0.0".
  json::Value button = buttonNode("reveal-ledger." + std::string(scopeKey) + "." + std::to_string(static_cast<std::int64_t>(index)),
                                  "Reveal ledger in Finder", "finder");
  // The ledger's name is a file's: shown, it may need U+FFFD.
  return sectionNode(gate.title, replaceInvalidUtf8(gate.ledger) + dot + gate.id, "doc.text.magnifyingglass",
                     {std::move(group), std::move(button)});
}

}  // namespace

// Emits a heading, a summary caption and a list select, then walks the items once in order. Each
// item is filtered, measured and either listed or counted as unlisted. The result is an empty
// state or one or two lists, with the inspection section between them.
GateChecklist gateChecklist(const std::vector<GateItem>& gateItems, std::string_view scopeKey,
                            std::string_view gateList, std::string_view gateInspect, std::int64_t met,
                            std::int64_t unmet, std::int64_t abandoned, std::size_t rowBytes) {
  const std::string dot(kDot);
  // The option counts come from the arguments, not from the items. With met 1, unmet 1 and
  // abandoned 2, the labels read "Still to do (1)" through "All (4)".
  const GateListKind kinds[] = {
      {"remaining", "Still to do (" + std::to_string(unmet) + ")", "Nothing left to do"},
      {"completed", "Completed (" + std::to_string(met) + ")", "No completed gates"},
      {"abandoned", "Abandoned (" + std::to_string(abandoned) + ")", "No abandoned gates"},
      {"all", "All (" + std::to_string(met + unmet + abandoned) + ")", "No gates"},
  };
  // An unknown or empty choice falls back to "remaining". The four values differ, so at most one
  // kind matches.
  const GateListKind* effective = &kinds[0];
  for (const GateListKind& kind : kinds) {
    if (gateList == kind.value) effective = &kind;
  }

  GateChecklist checklist;
  json::Array& nodes = checklist.nodes;
  nodes.push_back(dividerNode());
  nodes.push_back(textNode("Gate checklist", "headline", "neutral"));
  // For unmet 1, met 1 and abandoned 2 this reads "1 still to do · 1 verified · 2 abandoned"; the
  // abandoned part appears only when the count is at least 1.
  std::string summary = std::to_string(unmet) + " still to do" + dot + std::to_string(met) + " verified";
  if (abandoned >= 1) summary += dot + std::to_string(abandoned) + " abandoned";
  // The caption turns success only when the unmet argument is zero, whatever the listed items
  // hold.
  nodes.push_back(textNode(summary, "caption", unmet != 0 ? "warning" : "success"));
  json::Array options;
  for (const GateListKind& kind : kinds) options.push_back(choiceOption(kind.value, kind.label));
  nodes.push_back(json::Value::object({{"type", jsonText("select")},
                                       {"id", jsonText("gate-list")},
                                       {"label", jsonText(clippedDisplayText("View", kLabelScalars))},
                                       {"options", json::Value::array(std::move(options))},
                                       {"value", jsonText(effective->value)}}));

  // Rows up to and including the inspected one go to `first`; rows after it go to `second`, so the
  // inspection section can sit right below its row.
  json::Array first;
  json::Array second;
  std::optional<std::size_t> inspected;
  std::size_t listedCount = 0;
  std::size_t spentBytes = 0;
  for (std::size_t j = 0; j < gateItems.size(); ++j) {
    const GateItem& gate = gateItems[j];
    if (!listed(effective->value, gate.state)) continue;
    ++listedCount;
    // Once one row overruns the budget the rest are only counted, so the
    // listing stays a prefix of the gates in their order.
    if (checklist.unlistedGates > 0) {
      ++checklist.unlistedGates;
      continue;
    }
    const std::string key = gateKey(scopeKey, j);
    // Only the first row whose key equals `gateInspect` is treated as expanded. Keys differ per
    // index, so `isExpanded` below is true for that same row.
    const bool expanded = !inspected && key == gateInspect;
    const GateStateTexts texts = textsOf(gate.state);
    const std::string detail = gate.ledger + dot + gate.id;
    const std::string actionID = "inspect-gate." + key;
    json::Value row = listItem(ListItem{.title = gate.title,
                                        .detail = detail,
                                        .value = texts.row,
                                        .tone = texts.tone,
                                        .systemImageName = texts.symbol,
                                        .metadata = std::nullopt,
                                        .updated = std::nullopt,
                                        .actionID = actionID,
                                        .isExpanded = key == gateInspect});
    // The budget counts each row's own serialised size, not list or array punctuation.
    const std::size_t bytes = json::serialize(row).size();
    // `spentBytes` grows only by rows that fit, so it never exceeds `rowBytes` and the subtraction
    // cannot wrap. A row that does not fit is not listed, so an inspected row cut here gets no
    // section.
    if (bytes > rowBytes - spentBytes) {
      // The row that overran counts as the first unlisted gate; later listed gates only add to it.
      checklist.unlistedGates = 1;
      continue;
    }
    spentBytes += bytes;
    (inspected ? second : first).push_back(std::move(row));
    if (expanded) inspected = j;
  }
  // With nothing listed, the rows are empty and `unlistedGates` stays 0, so the empty state
  // replaces the lists.
  if (listedCount == 0) {
    nodes.push_back(stateNode("empty", effective->emptyTitle, "Choose another gate view to inspect this pipeline.",
                              "checklist"));
    return checklist;
  }
  // The "more" row follows the last listed row. It goes in `second` when an inspection exists,
  // e.g. "2 more gates not shown" after the inspected row.
  if (checklist.unlistedGates > 0) {
    const std::int64_t k = checklist.unlistedGates;
    const std::string title = std::to_string(k) + " more gate" + (k == 1 ? "" : "s") + " not shown";
    (inspected ? second : first)
        .push_back(moreRow(title,
                           "Additional gates are hidden to keep this answer within the host's message limit. Reveal "
                           "gate files to read them all."));
  }
  // `first` is non-empty here: it holds a listed row or, when every listed gate was cut, the
  // "more" row.
  nodes.push_back(plainList(std::move(first), std::nullopt));
  if (inspected) nodes.push_back(gateInspection(gateItems[*inspected], scopeKey, *inspected));
  if (!second.empty()) nodes.push_back(plainList(std::move(second), std::nullopt));
  return checklist;
}

json::Array gateListing(const std::vector<GateItem>& gateItems, std::string_view scopeKey, std::string_view gateList,
                        std::string_view gateInspect, std::int64_t met, std::int64_t unmet, std::int64_t abandoned) {
  // Uses the default row budget and keeps only the nodes, dropping the unlisted count.
  return gateChecklist(gateItems, scopeKey, gateList, gateInspect, met, unmet, abandoned).nodes;
}

// Builds the full section from the scope's totals. It appends the checklist only when the scope
// has gate items and copies its unlisted count for the caller to disclose.
PipelineDetailSection pipelineDetailSection(const ScopeProgress& scope, std::string_view scopeKey,
                                            std::string_view gateList, std::string_view gateInspect, Date now) {
  const std::string dot(kDot);
  const StatusBadge badge = scopeBadge(scope);
  const GateTotals& g = scope.gates;
  const LeafTotals& l = scope.leaves;
  const std::int64_t gateTotal = g.met + g.unmet + g.abandoned;
  // Sums all five leaf states; a zero total means the scope has no execution plan to describe.
  const std::int64_t leafTotal = l.verified + l.inFlight + l.ready + l.waiting + l.abandoned;

  // The gate metrics come first; the leaf and ledger metrics are always appended after them.
  json::Array metrics = gateMetrics(g.met, g.unmet, g.abandoned);
  metrics.push_back(metric("Plan leaves", std::to_string(leafTotal), "neutral", std::to_string(l.verified) + " verified",
                           "point.3.connected.trianglepath.dotted"));
  metrics.push_back(metric("Gate ledgers", std::to_string(scope.ledgerCount), "neutral",
                           scope.ledgerCount == 1 ? "ledger file" : "ledger files", "doc.on.doc"));

  json::Array planRows;
  // With no leaves, one row reads "Summary ledger only" instead of the per-state breakdown.
  if (leafTotal < 1) {
    planRows.push_back(keyValueRow("Execution plan", "Summary ledger only", std::nullopt, std::nullopt));
  } else {
    planRows.push_back(keyValueRow("Leaf states",
                                   std::to_string(l.verified) + " verified" + dot + std::to_string(l.inFlight) + " in flight" + dot +
                                       std::to_string(l.ready) + " ready" + dot + std::to_string(l.waiting) + " waiting",
                                   std::nullopt, std::nullopt));
    // Abandoned leaves are left out of the "Leaf states" text and get their own error-toned row
    // only when there is at least one.
    if (l.abandoned >= 1) planRows.push_back(keyValueRow("Abandoned leaves", std::to_string(l.abandoned), "error", std::nullopt));
  }

  json::Array locationRows;
  locationRows.push_back(keyValueRow("Workspace / worktree", scope.workspace, std::nullopt, "folder"));
  locationRows.push_back(keyValueRow("Workspace path", abbreviatedPath(scope.root), std::nullopt, "externaldrive"));
  locationRows.push_back(keyValueRow("Gate files", abbreviatedPath(scope.gateDirectory), std::nullopt, "doc.text"));
  // The row's text, tone and symbol all follow `authoritative`, so an unverified fallback source
  // is always shown in warning tone.
  locationRows.push_back(keyValueRow(
      "Verification source",
      scope.authoritative ? "Strict checker aggregate" : "Fallback ledger marks \u2014 never verified",
      scope.authoritative ? "success" : "warning", scope.authoritative ? "checkmark.shield" : "doc.text"));
  // Without an update time the row is omitted, not shown empty.
  if (scope.updatedAt) {
    locationRows.push_back(keyValueRow("Last updated",
                                       formattedDate(*scope.updatedAt, DatePattern::MonthDayYear) + dot +
                                           relativeUpdatedText(*scope.updatedAt, now),
                                       std::nullopt, "clock"));
  }

  const std::string key(scopeKey);
  json::Array children;
  children.push_back(textNode(badge.text, "headline", badge.tone));
  // The maximum is clamped to 1 when there are no gates, so the bar keeps a non-zero range while
  // its value stays at the met count of 0.
  children.push_back(progressNode("Pipeline completion", g.met, gateTotal < 1 ? 1 : gateTotal,
                                  verifiedSummary(g.met, g.unmet, g.abandoned), badge.tone));
  children.push_back(
      json::Value::object({{"type", jsonText("metricGrid")}, {"metrics", json::Value::array(std::move(metrics))}}));
  children.push_back(dividerNode());
  children.push_back(textNode("Execution plan", "headline", "neutral"));
  children.push_back(
      json::Value::object({{"type", jsonText("keyValueGroup")}, {"rows", json::Value::array(std::move(planRows))}}));
  children.push_back(dividerNode());
  children.push_back(textNode("Location and verification", "headline", "neutral"));
  children.push_back(json::Value::object(
      {{"type", jsonText("keyValueGroup")}, {"rows", json::Value::array(std::move(locationRows))}}));
  // Button ids append the scope key, e.g. "open-workspace.scope.1", so a button action names the
  // pipeline it belongs to.
  children.push_back(stackNode({buttonNode("open-workspace." + key, "Open workspace folder", "folder"),
                                buttonNode("reveal-gates." + key, "Reveal gate files", "doc.text.magnifyingglass")},
                               "horizontal"));
  PipelineDetailSection detail;
  // The ten fixed children come first; checklist nodes are moved in after them.
  if (!scope.gateItems.empty()) {
    GateChecklist checklist =
        gateChecklist(scope.gateItems, scopeKey, gateList, gateInspect, g.met, g.unmet, g.abandoned);
    for (json::Value& node : checklist.nodes) children.push_back(std::move(node));
    detail.unlistedGates = checklist.unlistedGates;
  }
  // The subtitle repeats the raw scope id next to the badge text, while the title uses the display
  // name.
  detail.section = sectionNode(scopeDisplayName(scope.scope), "Pipeline ID " + scope.scope + dot + badge.text,
                               badge.systemImageName, std::move(children));
  return detail;
}

json::Value pipelineDetail(const ScopeProgress& scope, std::string_view scopeKey, std::string_view gateList,
                           std::string_view gateInspect, Date now) {
  // Keeps only the section for callers that do not disclose a cut checklist.
  return pipelineDetailSection(scope, scopeKey, gateList, gateInspect, now).section;
}

}  // namespace orvex::progress
