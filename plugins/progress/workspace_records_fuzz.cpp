// Feeds arbitrary bytes, as a host's workspaces/list answer would bring
// them, through the decoding of workspace records, and checks what a
// decoded workspace promises: a display-safe bounded name and an absolute,
// standardised directory that names a real directory. Only the records are
// decoded; no scope is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/resource_checks.h"

namespace {

void check(const orvex::progress::ProgressCollector& collector, const orvex::json::Value& record) {
  using namespace orvex::progress;
  const std::optional<Workspace> workspace = collector.decodeWorkspace(record);
  if (!workspace) return;
  if (orvex::plugins::displaySafeText(workspace->name) != workspace->name) __builtin_trap();
  if (orvex::plugins::scalarPrefix(workspace->name, kWorkspaceNameScalarLimit).size() != workspace->name.size()) {
    __builtin_trap();
  }
  const std::filesystem::path& directory = workspace->directory;
  if (!directory.is_absolute() || directoryPathText(directory) != directory.string()) __builtin_trap();
  for (const auto& part : directory) {
    if (part == "." || part == "..") __builtin_trap();
  }
  if (!isRealResource(directory, ResourceKind::Directory)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = orvex::json::parse(text);
  if (!parsed) return 0;
  const orvex::progress::ProgressCollector collector;
  if (parsed->kind() == orvex::json::Value::Kind::Array) {
    for (const orvex::json::Value& record : parsed->asArray()) check(collector, record);
  } else {
    check(collector, *parsed);
  }
  return 0;
}
