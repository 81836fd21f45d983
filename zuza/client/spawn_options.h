// The spawn options of ensure, new and connect: --cols, --rows, --cmd, --cwd,
// --dir and the six portable takeover options, each with a value, each at
// most once. connect parses in restricted mode, where only --cols, --rows
// and --dir are allowed.
//
// Pure; thread-safe.
#pragma once

#include <span>
#include <string>

#include "zuza/core/error.h"
#include "zuza/core/takeover.h"
#include "zuza/keeper/spawn_keeper.h"

namespace orvex::zuza {

// UnknownOption, MissingOptionValue, DuplicateOption, InvalidOptionValue or
// InvalidDirectory; the first problem ends the walk. The portable fields are
// checked together at the end (any failure is InvalidOptionValue).
Result<SpawnOptions> parseSpawnOptions(std::span<const std::string> args, bool restricted);

// The portable takeover part of the options.
PortableMetadata portableOf(const SpawnOptions& options);

}  // namespace orvex::zuza
