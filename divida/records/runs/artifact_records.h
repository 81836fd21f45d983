// Artifact: an output a run leaves behind for people and other runs (a
// summary, a file, a diff, a test result, a log excerpt or a link).
//
// A plain struct whose field table (common/records/fields.h) gives its JSON
// keys in the writer's order; absent optional values are null when read.
//
// Plain value: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place
// of its word.
enum class ArtifactKind : std::uint8_t { Summary, File, GitDiff, TestResult, LogExcerpt, Link };

enum class ArtifactAvailability : std::uint8_t { Available, Unavailable, Expired };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::ArtifactKind> {
  static constexpr std::array<std::string_view, 6> names{"summary",     "file",        "git_diff",
                                                         "test_result", "log_excerpt", "link"};
};

template <>
struct EnumNames<divida::ArtifactAvailability> {
  static constexpr std::array<std::string_view, 3> names{"available", "unavailable", "expired"};
};

}  // namespace orvex::records

namespace orvex::divida {

// A size of 0 is present and distinct from an unknown size.
struct Artifact {
  std::string id;
  std::string runId;
  ArtifactKind kind = ArtifactKind::Summary;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> targetPath;
  std::optional<std::string> externalIdentifier;
  std::optional<std::string> contentType;
  std::optional<std::uint64_t> byteSize;
  std::optional<std::string> digest;
  std::int64_t createdAtMs = 0;
  std::uint64_t producingEventSequence = 0;
  ArtifactAvailability availability = ArtifactAvailability::Available;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = Artifact;
    return records::FieldTable{
        required("id", &A::id),
        required("run_id", &A::runId),
        required("kind", &A::kind),
        required("title", &A::title),
        defaulted("summary", &A::summary),
        defaulted("target_path", &A::targetPath),
        defaulted("external_identifier", &A::externalIdentifier),
        defaulted("content_type", &A::contentType),
        defaulted("byte_size", &A::byteSize),
        defaulted("digest", &A::digest),
        required("created_at_ms", &A::createdAtMs),
        required("producing_event_sequence", &A::producingEventSequence),
        required("availability", &A::availability),
    };
  }
  bool operator==(const Artifact&) const = default;
};

}  // namespace orvex::divida
