// churnscope's three modes on the kit's entry routine: serve (no
// arguments), --self-test and --snapshot <dir>.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "plugins/kit/plugin_main.h"

namespace orvex::churn {

// The modes over the production git executor and the real clock.
plugins::PluginActions churnscopeActions();

// One evaluation of `directory` rendered as the panel's JSON text.
std::expected<std::string, plugins::PluginFailure> churnscopeSnapshotText(const std::filesystem::path& directory);

}  // namespace orvex::churn
