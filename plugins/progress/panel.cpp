/*
 * Builds the panel's whole content tree from the collected scopes and the view state.
 * selectPipelines groups scopes by root, finds the current workspace root, applies scope mode,
 * search and filter, sorts, and resolves the inspected key. renderContent then emits, in order,
 * the scope choice and workspace caption, the overview, the attention list, the search field and
 * the pipeline sections. Root children beyond a fixed count are cut and reported as a panel-node
 * coverage issue, together with gate checklists cut from expanded details. Coverage and the footer
 * always close the stack.
 */
#include "plugins/progress/panel.h"

#include <chrono>
#include <iterator>
#include <set>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/attention.h"
#include "plugins/progress/nodes.h"
#include "plugins/progress/overview.h"
#include "plugins/progress/pipeline_detail.h"
#include "plugins/progress/pipeline_table.h"

namespace orvex::progress {

namespace {

// The same symbol marks both the empty pipelines section and its empty state.
constexpr std::string_view kEmptySymbol = "line.3.horizontal.decrease.circle";

std::optional<std::string> findCurrentRoot(const std::vector<ScopeProgress>& scopes,
                                           const std::optional<CurrentWorkspace>& workspace) {
  // Without a workspace or its directory, no root can match.
  if (!workspace || !workspace->directory) return std::nullopt;
  const std::string& directory = *workspace->directory;
  std::optional<std::string> best;
  for (const ScopeProgress& scope : scopes) {
    const std::string& root = scope.root;
    // The root must equal the directory or be a folder above it. For example, root "/a/b" matches
    // "/a/b/c", but not "/a/bc".
    const bool candidate = root == directory || (directory.size() > root.size() && directory.starts_with(root) &&
                                                 directory[root.size()] == '/');
    // Longest wins; the earliest of equal length stays.
    if (candidate && (!best || root.size() > best->size())) best = root;
  }
  return best;
}

// Any other filter value lets every scope through.
bool passesFilter(const ScopeProgress& scope, const std::string& filter) {
  if (filter == "remaining") return scope.gates.unmet >= 1;
  if (filter == "abandoned") return scope.gates.abandoned >= 1;
  return true;
}

// The children of one pipelines section for a run of shown entries: a table,
// or a table up to the expanded row, its detail, and a table of the rest.
// A detail whose checklist was cut adds its disclosure to `cuts`.
json::Array listing(const std::vector<const PipelineEntry*>& run, const ViewState& view,
                    const std::optional<std::string>& inspectedKey, bool header, Date now,
                    std::vector<CoverageIssue>& cuts) {
  json::Array before;
  json::Array after;
  const PipelineEntry* selected = nullptr;
  for (const PipelineEntry* entry : run) {
    const bool expanded = inspectedKey && entry->key == *inspectedKey;
    json::Value row = pipelineRow(*entry->scope, "inspect." + entry->key, expanded);
    (selected != nullptr ? after : before).push_back(std::move(row));
    if (expanded) selected = entry;
  }
  json::Array children;
  // The first table takes the caller's header flag for both flags; the table after a detail passes
  // false for both.
  children.push_back(pipelineTable(std::move(before), view, header, header));
  if (selected != nullptr) {
    PipelineDetailSection detail =
        pipelineDetailSection(*selected->scope, selected->key, view.gateList, view.gateInspect, now);
    children.push_back(std::move(detail.section));
    // A cut checklist becomes a gate-detail issue, sourced at the gate directory and naming the
    // listing budget.
    if (detail.unlistedGates > 0) {
      cuts.push_back(CoverageIssue{CoverageKind::GateDetail, selected->scope->gateDirectory, detail.unlistedGates,
                                   {std::string(kGateListingBudgetName)}});
    }
    // `after` can only fill once a row is expanded, so without a selection there is a single
    // table.
    if (!after.empty()) children.push_back(pipelineTable(std::move(after), view, false, false));
  }
  return children;
}

struct EmptyTexts {
  std::string subtitle;
  std::string title;
  std::string message;
};

EmptyTexts emptyTexts(const PipelineSelection& selection, const ViewState& view,
                      const std::optional<CurrentWorkspace>& workspace, std::size_t scopeCount) {
  const std::string current = "Current workspace filter is active" + std::string(kDot) + "0 matches";
  const std::string noneHere = "No pipelines in the current workspace";
  // Texts are chosen in priority order: an active search, then the "current" scope mode, then the
  // filter, then the generic message.
  if (!selection.query.empty()) {
    return {"Search is active" + std::string(kDot) + "0 matches", "No matching pipelines",
            "No pipeline name, ID, workspace, or directory contains \u201c" + selection.query + "\u201d."};
  }
  if (view.scopeMode == "current") {
    // Without a workspace, and with no session IDs, the messages differ only in naming the
    // workspace.
    if (!workspace) return {current, noneHere, "No Stelko ledger was found for the selected workspace."};
    if (!workspace->sessionIDs.empty()) {
      return {current, noneHere,
              "No unbound Stelko pipeline or pipeline bound to an agent session associated with " + workspace->name +
                  " was found. Switch to All for ledgers bound elsewhere."};
    }
    return {current, noneHere, "No Stelko ledger was found for " + workspace->name + "."};
  }
  if (view.filter == "abandoned") {
    // Filter subtitles say "0 match", while search and scope say "0 matches".
    return {"Abandoned filter is active" + std::string(kDot) + "0 match", "No abandoned pipelines",
            "None of the " + std::to_string(scopeCount) + " discovered pipelines are abandoned."};
  }
  if (view.filter == "remaining") {
    return {"Remaining filter is active" + std::string(kDot) + "0 match", "No remaining pipelines",
            "All " + std::to_string(scopeCount) + " discovered pipelines have met their gates."};
  }
  return {"No Stelko ledgers found.", "No pipelines shown",
          "Choose All scope or open a workspace containing .stelko state."};
}

void appendPipelineSections(json::Array& children, const PipelineSelection& selection, const ViewState& view,
                            const std::optional<CurrentWorkspace>& workspace, std::size_t scopeCount, Date now,
                            std::vector<CoverageIssue>& cuts) {
  // Even when empty, the section keeps a header table above the empty state, then returns.
  if (selection.shown.empty()) {
    const EmptyTexts texts = emptyTexts(selection, view, workspace, scopeCount);
    children.push_back(sectionNode("Pipelines", texts.subtitle, kEmptySymbol,
                                   {pipelineTable({}, view, true, true),
                                    stateNode("empty", texts.title, texts.message, kEmptySymbol)}));
    return;
  }
  // Groups come from all scopes, not only the shown ones, so one section is used only when every
  // scope shares one root. The subtitle splits the count, for example "~/w · 2 authoritative · 1
  // fallback".
  if (selection.groups.size() < 2) {
    std::vector<const PipelineEntry*> run;
    std::int64_t authoritative = 0;
    for (const PipelineEntry& entry : selection.shown) {
      run.push_back(&entry);
      if (entry.scope->authoritative) ++authoritative;
    }
    const ScopeProgress& first = *selection.shown.front().scope;
    const auto n = static_cast<std::int64_t>(run.size());
    const std::string subtitle = abbreviatedPath(first.root) + std::string(kDot) + std::to_string(authoritative) +
                                 " authoritative" + std::string(kDot) + std::to_string(n - authoritative) + " fallback";
    children.push_back(sectionNode("Pipelines in " + first.workspace, subtitle, "list.bullet.clipboard",
                                   listing(run, view, selection.inspectedKey, true, now, cuts)));
    return;
  }
  // Only the first emitted group section gets the table header.
  bool header = true;
  // Groups keep their first-seen order. Groups with no shown member are skipped without taking the
  // header.
  for (const std::string& group : selection.groups) {
    std::vector<const PipelineEntry*> members;
    GateTotals sum;
    for (const PipelineEntry& entry : selection.shown) {
      if (!belongsToWorkspaceGroup(*entry.scope, selection.rootToGroup, group)) continue;
      members.push_back(&entry);
      sum.met += entry.scope->gates.met;
      sum.unmet += entry.scope->gates.unmet;
      sum.abandoned += entry.scope->gates.abandoned;
    }
    if (members.empty()) continue;
    const auto m = static_cast<std::int64_t>(members.size());
    // Produces, for example, "~/w · 2 pipelines · 5/8 gates", with " · 1 abandoned" appended only
    // when some gates were abandoned.
    std::string subtitle = abbreviatedPath(members.front()->scope->root) + std::string(kDot) + std::to_string(m) +
                           (m == 1 ? " pipeline" : " pipelines") + std::string(kDot) + std::to_string(sum.met) + "/" +
                           std::to_string(sum.met + sum.unmet + sum.abandoned) + " gates";
    if (sum.abandoned >= 1) subtitle += std::string(kDot) + std::to_string(sum.abandoned) + " abandoned";
    // at() cannot miss here, because selectPipelines names every group it lists.
    children.push_back(sectionNode(selection.groupName.at(group), subtitle, "folder",
                                   listing(members, view, selection.inspectedKey, header, now, cuts)));
    header = false;
  }
}

// The collection's issues with the panel's own (`own`, its cuts), which
// come after them in ties. The collection keeps its first issues in this
// order; they are the ones listed, whatever it only counted.
json::Value coverageSection(const CoverageBox& coverage, std::vector<CoverageIssue> own) {
  // With no issue from either side, the section states completeness instead of listing anything.
  if (coverage.empty() && own.empty()) {
    return sectionNode("Coverage", "Complete within configured safety budgets", "checkmark.shield",
                       {textNode("No workspace, worktree, scope, ledger, entry, gate-detail, timeout, parse-error, or "
                                 "panel-node omission recorded.",
                                 "body", "secondary")});
  }
  // The listed issues must be among those the box keeps in list order.
  static_assert(kListedCoverageIssues <= CoverageBox::kKeptInListOrder,
                "the coverage box must keep the issues the section lists");
  std::vector<CoverageIssue> issues = coverage.issues();
  // Omitted and count add the box's tallies, which include issues it only counted, to the panel's
  // own.
  std::int64_t omitted = coverage.omitted();
  for (const CoverageIssue& issue : own) omitted += issue.omitted;
  const std::size_t count = static_cast<std::size_t>(coverage.count()) + own.size();
  std::move(own.begin(), own.end(), std::back_inserter(issues));
  sortCoverageIssues(issues);
  json::Array rows;
  // At most kListedCoverageIssues rows are listed; the rest are only counted.
  for (std::size_t i = 0; i < issues.size() && i < kListedCoverageIssues; ++i) {
    const CoverageIssue& issue = issues[i];
    std::string detail = abbreviatedPath(issue.source);
    // Up to kCoverageNamesShown names follow the path, each after a dot.
    for (std::size_t n = 0; n < issue.names.size() && n < kCoverageNamesShown; ++n) {
      detail += std::string(kDot) + issue.names[n];
    }
    const std::string title = std::to_string(issue.omitted) + " " + std::string(coverageKindLabel(issue.kind)) + " omitted";
    rows.push_back(listItem(ListItem{.title = title,
                                     .detail = detail,
                                     .value = "Limited",
                                     .tone = "warning",
                                     .systemImageName = "shield.lefthalf.filled",
                                     .metadata = std::nullopt,
                                     .updated = std::nullopt,
                                     .actionID = std::nullopt}));
  }
  // For example, a count three above the limit adds "3 more bounded omission sources"; k = 1 drops
  // the s.
  if (count > kListedCoverageIssues) {
    const std::size_t k = count - kListedCoverageIssues;
    const std::string title = std::to_string(k) + " more bounded omission source" + (k == 1 ? "" : "s");
    rows.push_back(moreRow(title, "Additional detail is hidden to keep this panel scannable."));
  }
  // The subtitle reports the summed omitted amount, not the number of issues.
  return sectionNode("Coverage", std::to_string(omitted) + " bounded omission(s)", "shield.lefthalf.filled",
                     {plainList(std::move(rows), false)});
}

json::Value footer(Date collectedAt) {
  return textNode("Last confirmed " + formattedDate(collectedAt, DatePattern::MonthDayYear) +
                      ". Read-only projection; the Stelko checker alone decides runnable gate truth. CHECK commands "
                      "are never executed. Approval, reverify, dispatch, acknowledgement, and snooze actions are "
                      "unavailable.",
                  "body", "secondary");
}

}  // namespace

PipelineSelection selectPipelines(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                                  const std::optional<CurrentWorkspace>& currentWorkspace) {
  PipelineSelection selection;
  for (const ScopeProgress& scope : scopes) {
    // The first scope seen at a root creates its group: ids run "group.0", "group.1" and so on,
    // and each group is named after that scope's workspace.
    if (selection.rootToGroup.contains(scope.root)) continue;
    std::string group = "group." + std::to_string(selection.groups.size());
    selection.rootToGroup[scope.root] = group;
    selection.groupName[group] = scope.workspace;
    selection.groups.push_back(std::move(group));
  }
  selection.currentRoot = findCurrentRoot(scopes, currentWorkspace);
  // The query is trimmed and lowercased once; an empty result turns the search off.
  selection.query = plugins::lowercased(plugins::trimWhitespaceAndNewlines(view.search));

  std::vector<PipelineEntry> visible;
  // Keys come from the index in the full `scopes`, and entries point into it, so the selection is
  // valid only while `scopes` lives. visibleScopes holds copies.
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (!matchesScopeMode(scopes[i], view, selection.currentRoot, currentWorkspace)) continue;
    visible.push_back(PipelineEntry{scopeKey(i), &scopes[i]});
    selection.visibleScopes.push_back(scopes[i]);
  }
  // Search and filter narrow only `shown`. The overview and attention list use visibleScopes,
  // which only scope mode narrows.
  for (const PipelineEntry& entry : visible) {
    const ScopeProgress& s = *entry.scope;
    if (!selection.query.empty()) {
      const std::string name = scopeDisplayName(s.scope);
      if (!anyFieldContains({s.scope, name, s.workspace, s.root, s.gateDirectory}, selection.query)) continue;
    }
    if (!passesFilter(s, view.filter)) continue;
    selection.shown.push_back(entry);
  }
  sortPipelineEntries(selection.shown, view.sort);
  // An inspect key hidden by search or filter expands nothing.
  for (const PipelineEntry& entry : selection.shown) {
    if (entry.key == view.inspect) selection.inspectedKey = entry.key;
  }
  return selection;
}

json::Value renderContent(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                          const std::optional<CurrentWorkspace>& currentWorkspace,
                          const CoverageBox& coverage, Date collectedAt, Date now) {
  const PipelineSelection selection = selectPipelines(scopes, view, currentWorkspace);

  json::Array children;
  // The scope choice appears only when the directory is known. The caption always shows, in
  // warning tone when no root matched.
  if (currentWorkspace) {
    if (currentWorkspace->directory) {
      children.push_back(json::Value::object(
          {{"type", jsonText("segmentedChoice")},
           {"id", jsonText("scope")},
           {"label", jsonText(clippedDisplayText("Scope", kLabelScalars))},
           {"options", json::Value::array({choiceOption("all", "All"), choiceOption("current", "Current")})},
           {"value", jsonText(view.scopeMode)}}));
    }
    const std::string where =
        currentWorkspace->directory ? abbreviatedPath(*currentWorkspace->directory) : "directory unavailable";
    children.push_back(textNode("Current workspace: " + currentWorkspace->name + std::string(kDot) + where, "caption",
                                selection.currentRoot ? "secondary" : "warning"));
  }
  // With no visible scope the overview is left out.
  if (!selection.visibleScopes.empty()) {
    children.push_back(overviewSection(selection.visibleScopes, view.scopeMode, currentWorkspace));
  }
  const std::vector<AttentionItem> attention =
      deriveAttentionItems(selection.visibleScopes, coverage, selection.currentRoot, collectedAt);
  if (!attention.empty()) {
    json::Array rows;
    for (const AttentionItem& item : attention) rows.push_back(attentionRow(item));
    const std::size_t n = attention.size();
    children.push_back(sectionNode("Needs attention", std::to_string(n) + " highest-priority item" + (n == 1 ? "" : "s"),
                                   "exclamationmark.bubble", {plainList(std::move(rows), false)}));
  }
  children.push_back(json::Value::object({{"type", jsonText("searchField")},
                                          {"id", jsonText("search")},
                                          {"value", jsonText(clippedDisplayText(view.search, kDetailScalars))},
                                          {"placeholder", jsonText(clippedDisplayText(
                                                              "Pipeline name, ID, or directory", kTitleScalars))}}));
  std::vector<CoverageIssue> issues;  // the panel's own cuts
  // Gate checklists cut inside expanded details are appended to `issues`.
  appendPipelineSections(children, selection, view, currentWorkspace, scopes.size(), now, issues);

  // Children beyond the limit are dropped and their number recorded. Coverage and footer are
  // appended afterwards, so they are never cut.
  if (children.size() > kRootChildrenBeforeCoverage) {
    issues.push_back(CoverageIssue{CoverageKind::PanelNode, "render tree",
                                   static_cast<std::int64_t>(children.size() - kRootChildrenBeforeCoverage),
                                   {"nodes beyond " + std::to_string(kRootChildrenBeforeCoverage)}});
    children.resize(kRootChildrenBeforeCoverage);
  }
  children.push_back(coverageSection(coverage, std::move(issues)));
  children.push_back(footer(collectedAt));
  return stackNode(std::move(children), "vertical");
}

json::Value renderContent(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                          const std::optional<CurrentWorkspace>& currentWorkspace,
                          const CoverageBox& coverage, Date collectedAt) {
  // The clock is truncated to Date's resolution before the shared renderer runs.
  const Date now = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
  return renderContent(scopes, view, currentWorkspace, coverage, collectedAt, now);
}

}  // namespace orvex::progress
