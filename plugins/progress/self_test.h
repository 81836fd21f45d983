// stelko-progress --self-test: one fixed sequence of scenarios run inside
// the program against the real progress sources, the real engine and the
// real panel. Fixture files are written to a private folder in the
// temporary directory ("stelko-progress-self-test-" and a new upper-case
// UUID), in-memory pipelines and JSON-RPC message objects are built by the
// driver, and no host takes part: the driver plays the host's side of every
// exchange. The first check that does not hold ends the run with its text;
// when every check holds, the success marker is written. The fixture folder
// is removed on every way out.
//
// The scenarios come in three groups, each in its own file: the sources,
// rendering and first engine exchanges (self_test.cpp); current-workspace
// selection, panel actions and gate evidence (self_test_exchanges.cpp); and
// attention, dispatch records and control-only events
// (self_test_attention.cpp). They share one run (self_test_run.h).
//
// Single-threaded; the collector's child processes are its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "plugins/progress/executable_search.h"
#include "plugins/progress/strict_status.h"

namespace orvex::progress {

inline constexpr const char* kSelfTestMarker = "STELKO_PROGRESS_SELF_TEST_OK";
inline constexpr const char* kSelfTestFolderPrefix = "stelko-progress-self-test-";

// What a run is built on. The defaults are the program's; tests change them
// to show that a broken premise is reported rather than hidden.
struct SelfTestSetup {
  // Where the fixture folder is made; empty means the system's temporary
  // directory.
  std::filesystem::path temporaryDirectory;
  // The fixture collectors' environment: no PATH, and a strict status
  // script that does not exist, so every pipeline is read from its ledger
  // marks alone.
  Environment fixtureEnvironment{{"PATH", ""}, {"STELKO_GATE_CHECK", "/missing"}};
  // The fixture collectors' limits on the strict status script. A test that
  // points them at a real script gives it the time a loaded machine needs.
  ToolBounds statusToolBounds = kStatusToolBounds;
};

// Runs every scenario and writes the marker line to `outputFd`. Fails with
// the description to report: "Self-test failed: " and the check's text, or
// the description of an error met while building fixtures. Nothing is
// written to `outputFd` on failure.
std::expected<void, std::string> runSelfTest(const SelfTestSetup& setup, int outputFd);

}  // namespace orvex::progress
