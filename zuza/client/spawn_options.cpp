/*
 * Turns the argument list of ensure, new and connect into SpawnOptions by walking it as name-value
 * pairs. Each name is checked, repeats are refused, and each value is parsed by its kind. Sizes go
 * through parseDimension and the lease generation through the shared decimal reader. The six
 * portable takeover strings are stored as given and judged together through portableOf once the
 * walk ends, so the caller gets either complete options or the first error.
 */
#include "zuza/client/spawn_options.h"

#include <limits>
#include <set>

#include "zuza/core/decimal.h"
#include "zuza/core/messages.h"

namespace orvex::zuza {
namespace {

// Accepts 1 through 65535 in any form the decimal reader takes, so "+80" and "8_0" both give 80,
// while "0" and "65536" both end as InvalidOptionValue.
Result<uint16_t> parseDimension(std::string_view value) {
  auto n = parseUnsignedDecimal(value, std::numeric_limits<uint16_t>::max());
  if (!n || *n == 0) return fail(Error::InvalidOptionValue);
  return static_cast<uint16_t>(*n);
}

}  // namespace

PortableMetadata portableOf(const SpawnOptions& o) {
  PortableMetadata m;
  m.workspace_id = o.workspace_id;
  m.replica_id = o.replica_id;
  m.lease_generation = o.lease_generation;
  m.migration_id = o.migration_id;
  m.agent_kind = o.agent_kind;
  m.adapter_id = o.adapter_id;
  return m;
}

Result<SpawnOptions> parseSpawnOptions(std::span<const std::string> args, bool restricted) {
  SpawnOptions options;
  std::set<std::string_view> seen;
  // Steps two at a time, and the checks run in a fixed order. A lone trailing "--cmd" in
  // restricted mode is MissingOptionValue, not UnknownOption. "--cols 80 --cols 90" fails as
  // DuplicateOption at the second pair.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (!isValueOption(name)) return fail(Error::UnknownOption);
    if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
    if (restricted && name != "--cols" && name != "--rows" && name != "--dir") return fail(Error::UnknownOption);
    if (!seen.insert(name).second) return fail(Error::DuplicateOption);
    const std::string& value = args[i + 1];
    if (name == "--cols" || name == "--rows") {
      auto n = parseDimension(value);
      if (!n) return fail(n.error());
      (name == "--cols" ? options.cols : options.rows) = *n;
    } else if (name == "--cmd" || name == "--cwd") {
      if (value.empty()) return fail(Error::InvalidOptionValue);
      (name == "--cmd" ? options.cmd : options.cwd) = value;
    } else if (name == "--dir") {
      // Only checked here; the value is not stored in the options.
      if (value.empty() || value.front() != '/') return fail(Error::InvalidDirectory);
    } else if (name == "--lease-generation") {
      auto n = parseUnsignedDecimal(value, std::numeric_limits<uint64_t>::max());
      if (!n) return fail(Error::InvalidOptionValue);
      options.lease_generation = *n;
    } else if (name == "--workspace-id") {
      options.workspace_id = value;
    } else if (name == "--replica-id") {
      options.replica_id = value;
    } else if (name == "--migration-id") {
      options.migration_id = value;
    } else if (name == "--agent-kind") {
      options.agent_kind = value;
    } else if (name == "--adapter-id") {
      options.adapter_id = value;
    }
  }
  if (!validatePortableMetadata(portableOf(options))) return fail(Error::InvalidOptionValue);
  return options;
}

}  // namespace orvex::zuza
