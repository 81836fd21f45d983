// The environment an agent child is started with. A child never inherits the
// daemon's environment: it gets a short fixed list of base variables copied
// from the daemon's own captured environment, then the provider-credential
// variables the client asked for, each of which must be on a fixed
// allow-list. Insertion order is kept, because the pool key hashes the
// variables in this order.
//
// Also the strict member parser of the requested entries (`environment` of
// runtime.acp.start). Values may be provider secrets: nothing here writes
// them anywhere, and a refusal never says which entry failed.
//
// Stateless functions; a ChildEnvironment is a plain value, not
// thread-safe to mutate concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/tokenizer.h"
#include "common/json/value_tokens.h"
#include "divida/base/error.h"

namespace orvex::divida {

// At most this many requested entries per start.
inline constexpr std::size_t kMaxRequestedEnvironmentEntries = 64;
// A requested value's size bound.
inline constexpr std::size_t kMaxEnvironmentValueBytes = 65536;

// Copied from the daemon's environment, in this order, each only when set.
inline constexpr std::array<std::string_view, 10> kBaseEnvironmentNames{
    "HOME", "PATH", "TMPDIR", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// Provider-credential names a client may pass; matched exactly, case and all.
inline constexpr std::array<std::string_view, 55> kProviderEnvironmentNames{
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_BEDROCK_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_VERTEX_BASE_URL",
    "ANTHROPIC_VERTEX_PROJECT_ID",
    "ANTHROPIC_VERTEX_REGION",
    "AWS_ACCESS_KEY_ID",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_CONFIG_FILE",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CREDENTIAL_EXPIRATION",
    "AWS_DEFAULT_PROFILE",
    "AWS_DEFAULT_REGION",
    "AWS_EC2_METADATA_DISABLED",
    "AWS_PROFILE",
    "AWS_REGION",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_SDK_LOAD_CONFIG",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SECURITY_TOKEN",
    "AWS_SESSION_TOKEN",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AZURE_OPENAI_AD_TOKEN",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "BEDROCK_API_KEY",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLOUD_ML_REGION",
    "COHERE_API_KEY",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_CLOUD_ACCESS_TOKEN",
    "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_CLOUD_QUOTA_PROJECT",
    "MISTRAL_API_KEY",
    "OPENAI_API_BASE",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_ORG_ID",
    "OPENAI_ORGANIZATION",
    "OPENAI_PROJECT",
    "VERTEX_API_KEY",
    "VERTEX_PROJECT_ID",
    "VERTEX_REGION",
};

// The test backend, and the names it alone may be given in addition.
inline constexpr std::string_view kFixtureBackendId = "fake-acp";
inline constexpr std::array<std::string_view, 2> kFixtureEnvironmentNames{"ORVEX_ACP_FIXTURE_VERSION",
                                                                          "ORVEX_ACP_FIXTURE_SESSION_ID"};

// One requested variable.
struct EnvironmentEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvironmentEntry&) const = default;
};

// Names are unique; order is insertion order.
class ChildEnvironment {
 public:
  const std::vector<EnvironmentEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::string_view> find(std::string_view name) const;
  // "NAME=value" texts in order, the form exec takes.
  std::vector<std::string> assignments() const;

  // Appends; the caller keeps names unique.
  void append(std::string name, std::string value);

  bool operator==(const ChildEnvironment&) const = default;

 private:
  std::vector<EnvironmentEntry> entries_;
};

// The value of `name` in a captured environment of "NAME=value" texts (the
// first one that sets it), or none.
std::optional<std::string_view> capturedValue(std::span<const std::string> captured, std::string_view name);

// The child's environment: the base variables present in `captured` (the
// daemon's own environment; empty when it has none), then every requested
// entry. A requested entry must be an allow-listed name (or a fixture name
// when `backendId` is exactly the fixture backend), have a value of at most
// kMaxEnvironmentValueBytes without NUL, and not repeat an earlier requested
// name; more than kMaxRequestedEnvironmentEntries entries, or any refused
// entry, is InvalidRuntimeEnvironment. Running out of memory throws, to the
// caller's change.
Result<ChildEnvironment> buildChildEnvironment(std::span<const std::string> captured,
                                               std::span<const EnvironmentEntry> requested,
                                               std::string_view backendId);

// Member parser of `environment`: a JSON array of objects whose members are
// exactly `name` and `value` (both texts, both required). A non-array or
// non-object is UnexpectedToken, another member UnknownField, a repeated one
// DuplicateField, an absent one MissingField. No count bound here; the
// builder refuses too many.
Result<std::vector<EnvironmentEntry>> parseEnvironmentEntries(json::Tokenizer& tokens);

// The one-entry reader, so a params record may hold a
// std::vector<EnvironmentEntry> member and get the same strict rules,
// read from text or from a parsed tree.
Result<void> readJson(json::Tokenizer& tokens, EnvironmentEntry& out);
Result<void> readJson(json::ValueTokens& tokens, EnvironmentEntry& out);

}  // namespace orvex::divida
