// StateDocument: everything one whole-state document holds, as the loader
// reads it, before any of it is installed into the state. The checks that
// decide whether a document may be loaded look at this, never at a
// half-installed state.
#pragma once

#include <cstdint>
#include <string>

#include "divida/state/state_sections.h"

namespace orvex::divida {

// What the document says about itself, beside its sections.
struct DocumentHeader {
  std::uint32_t schemaMajor = 0;
  std::string installationId;
  std::uint64_t snapshotVersion = 0;
  std::uint64_t nextEventSequence = 0;
  std::uint64_t nextCredentialBindingSequence = 1;
  std::uint64_t nextUsageSequence = 1;
  std::uint32_t eventSchemaVersion = 0;
  std::string streamEpoch;
};

struct StateDocument : StateSections, DocumentHeader {
  // Absent from the document: the empty page of schema version 0.
  StateDocument() { executionDiagnostics = ExecutionDiagnosticsPage{0, 1, 0, 0, {}}; }
};

}  // namespace orvex::divida
