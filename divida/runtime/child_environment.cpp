/*
 * Builds the environment an agent child starts with from the daemon's captured "NAME=value" texts
 * and a list of requested entries, and reads those entries from JSON. buildChildEnvironment first
 * checks every requested entry against the allow-lists, the value bound and the earlier requested
 * names. It then appends the base variables found by capturedValue in the fixed base order,
 * followed by the requested entries in request order. ChildEnvironment keeps that insertion order
 * for find and assignments. The JSON readers take each entry as an object with exactly text
 * members `name` and `value`.
 */
#include "divida/runtime/child_environment.h"

#include <algorithm>
#include <array>
#include <utility>

#include "divida/runtime/strict_text_members.h"

namespace orvex::divida {

namespace {

// A linear scan; the lists are small fixed arrays.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Fixture names pass only when backendId equals the fixture id exactly, so "fake-acp2" gets
// provider names alone.
bool allowedName(std::string_view name, std::string_view backendId) {
  if (listed(kProviderEnvironmentNames, name)) return true;
  return backendId == kFixtureBackendId && listed(kFixtureEnvironmentNames, name);
}

// The bound is inclusive: a value of exactly kMaxEnvironmentValueBytes passes. NUL is refused
// because an exec assignment string ends at the first NUL.
bool acceptableValue(std::string_view value) {
  return value.size() <= kMaxEnvironmentValueBytes && value.find('\0') == std::string_view::npos;
}

}  // namespace

// Answers the first entry with that name; since names are unique this is the only one.
std::optional<std::string_view> ChildEnvironment::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.name == name) return std::string_view(entry.value);
  }
  return std::nullopt;
}

// Each text is reserved at its exact final length, name plus '=' plus value.
std::vector<std::string> ChildEnvironment::assignments() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) {
    std::string assignment;
    assignment.reserve(entry.name.size() + 1 + entry.value.size());
    assignment.append(entry.name).append("=").append(entry.value);
    out.push_back(std::move(assignment));
  }
  return out;
}

void ChildEnvironment::append(std::string name, std::string value) {
  entries_.push_back(EnvironmentEntry{std::move(name), std::move(value)});
}

// The '=' must follow the name directly, so "HOMEX=x" does not answer HOME. "PATH=/usr/bin"
// answers "/usr/bin" for PATH, and "NAME=" answers an empty value. The first matching text wins.
std::optional<std::string_view> capturedValue(std::span<const std::string> captured, std::string_view name) {
  for (const auto& assignment : captured) {
    const std::string_view text(assignment);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

Result<ChildEnvironment> buildChildEnvironment(std::span<const std::string> captured,
                                               std::span<const EnvironmentEntry> requested,
                                               std::string_view backendId) {
  // Too many entries fail before any entry is inspected.
  if (requested.size() > kMaxRequestedEnvironmentEntries) return fail(Error::InvalidRuntimeEnvironment);
  // Every check runs before the map is built, so a refusal allocates nothing.
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const auto& entry = requested[i];
    if (!allowedName(entry.name, backendId) || !acceptableValue(entry.value)) {
      return fail(Error::InvalidRuntimeEnvironment);
    }
    // A pairwise scan of earlier names; with at most 64 entries that is at most 2016 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (requested[j].name == entry.name) return fail(Error::InvalidRuntimeEnvironment);
    }
  }
  ChildEnvironment environment;
  // The order comes from the base list, not from the captured texts, so the result does not depend
  // on how the daemon's environment was arranged.
  for (std::string_view name : kBaseEnvironmentNames) {
    if (auto value = capturedValue(captured, name)) environment.append(std::string(name), std::string(*value));
  }
  // A requested name is never a base name: neither allow-list holds one.
  for (const auto& entry : requested) environment.append(entry.name, entry.value);
  return environment;
}

namespace {

// Keys and outputs are paired by index: "name" fills out.name and "value" fills out.value.
template <json::TokenSource S>
Result<void> readEnvironmentEntry(S& tokens, EnvironmentEntry& out) {
  static constexpr std::array<std::string_view, 2> kKeys{"name", "value"};
  std::string* const outs[] = {&out.name, &out.value};
  return readExactTextMembers(tokens, kKeys, outs);
}

}  // namespace

Result<void> readJson(json::Tokenizer& tokens, EnvironmentEntry& out) { return readEnvironmentEntry(tokens, out); }
Result<void> readJson(json::ValueTokens& tokens, EnvironmentEntry& out) { return readEnvironmentEntry(tokens, out); }

// A peek decides whether the array ends; otherwise one entry object is read. The first failing
// entry ends the parse with its error and no partial list.
Result<std::vector<EnvironmentEntry>> parseEnvironmentEntries(json::Tokenizer& tokens) {
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginArray) return fail(Error::UnexpectedToken);
  std::vector<EnvironmentEntry> entries;
  for (;;) {
    auto token = tokens.peek();
    if (!token) return fail(fromJsonError(token.error()));
    if (token->kind == json::TokenKind::EndArray) {
      (void)tokens.next();
      return entries;
    }
    EnvironmentEntry entry;
    if (auto r = readJson(tokens, entry); !r) return fail(r.error());
    entries.push_back(std::move(entry));
  }
}

}  // namespace orvex::divida
