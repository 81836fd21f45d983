// branchyard --self-test: sixteen named checks over snapshots held in
// memory (no git, no files, no host), then the two success markers on
// `outputFd`. The first failing check is returned and nothing is written.
#pragma once

#include <expected>

#include "plugins/kit/runtime_error.h"

namespace orvex::branchyard {

std::expected<void, plugins::PluginFailure> runWorktreeSelfTest(int outputFd);

}  // namespace orvex::branchyard
