/*
 * Builds the engine's reader callbacks around one shared ProgressCollector, wraps renderContent as
 * the content renderer, and reads the system clock at Date's precision. The collect and
 * inventoryLedgers lambdas each capture the shared_ptr by value, so the collector lives as long as
 * any copy of those readers.
 */
#include "plugins/progress/pipeline_readers.h"

#include <chrono>
#include <utility>

#include "plugins/progress/panel.h"

namespace orvex::progress {

PipelineReaders collectorReaders(std::shared_ptr<const ProgressCollector> collector) {
  PipelineReaders readers;
  readers.observeCollection = collector->observeCollection;
  readers.collect = [collector](const json::Array& records) { return collector->collect(records); };
  readers.inventoryLedgers = [collector](const Workspace& root, const std::set<std::string>& sessionIDs,
                                         CoverageBox& box) {
    return collector->inventoryLedgers(root, sessionIDs, box);
  };
  return readers;
}

ContentRenderer panelContentRenderer() {
  return [](const std::vector<ScopeProgress>& scopes, const ViewState& view,
            const std::optional<CurrentWorkspace>& workspace, const CoverageBox& coverage,
            Date collectedAt) { return renderContent(scopes, view, workspace, coverage, collectedAt); };
}

// time_point_cast truncates the clock's finer ticks toward zero to Date's duration.
Date systemNow() { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); }

}  // namespace orvex::progress
