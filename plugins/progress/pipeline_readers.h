// What the engine is built from when it runs for real: its readers over one
// collector, the panel renderer, and the system clock. The plug-in's line
// loop and its self-test build their engines from the same pieces, so the
// self-test exercises the wiring the host meets.
#pragma once

#include <memory>

#include "plugins/progress/collector.h"
#include "plugins/progress/engine.h"

namespace orvex::progress {

// The engine's readers over `collector`, which they share and keep alive.
PipelineReaders collectorReaders(std::shared_ptr<const ProgressCollector> collector);

// panel.h's renderContent, with the system clock for the detail's ages.
ContentRenderer panelContentRenderer();

Date systemNow();

}  // namespace orvex::progress
