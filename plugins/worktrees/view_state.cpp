/*
 * Converts the sort and filter enums to and from their stored names through three constant tables,
 * and derives a row identifier from a worktree path. Each lookup is a linear scan of a small table
 * and an exact, case-sensitive match on the name.
 */
#include "plugins/worktrees/view_state.h"

#include <array>
#include <utility>

#include "plugins/kit/fnv1a.h"

namespace orvex::branchyard {

namespace {

constexpr std::array<std::pair<WorktreeSort, std::string_view>, 8> kSorts{{
    {WorktreeSort::Recent, "recent"},
    {WorktreeSort::Oldest, "oldest"},
    {WorktreeSort::Name, "name"},
    {WorktreeSort::NameDescending, "nameDescending"},
    {WorktreeSort::State, "state"},
    {WorktreeSort::StateDescending, "stateDescending"},
    {WorktreeSort::Ahead, "ahead"},
    {WorktreeSort::AheadDescending, "aheadDescending"},
}};
constexpr std::array<std::pair<WorktreeMergeFilter, std::string_view>, 3> kMergeFilters{{
    {WorktreeMergeFilter::All, "all"}, {WorktreeMergeFilter::Merged, "merged"}, {WorktreeMergeFilter::Unmerged, "unmerged"},
}};
constexpr std::array<std::pair<WorktreeCleanlinessFilter, std::string_view>, 3> kCleanlinessFilters{{
    {WorktreeCleanlinessFilter::All, "all"},
    {WorktreeCleanlinessFilter::Clean, "clean"},
    {WorktreeCleanlinessFilter::Dirty, "dirty"},
}};

// A value missing from the table yields an empty name.
template <typename Table, typename E>
std::string_view nameOf(const Table& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

// Unknown or empty text yields nullopt. E is passed explicitly because it cannot be deduced from
// the table argument alone.
template <typename E, typename Table>
std::optional<E> valueNamed(const Table& table, std::string_view text) {
  for (const auto& [v, name] : table) {
    if (name == text) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(WorktreeSort sort) { return nameOf(kSorts, sort); }
std::string_view rawValue(WorktreeMergeFilter filter) { return nameOf(kMergeFilters, filter); }
std::string_view rawValue(WorktreeCleanlinessFilter filter) { return nameOf(kCleanlinessFilters, filter); }
std::optional<WorktreeSort> worktreeSortNamed(std::string_view text) { return valueNamed<WorktreeSort>(kSorts, text); }
std::optional<WorktreeMergeFilter> mergeFilterNamed(std::string_view text) {
  return valueNamed<WorktreeMergeFilter>(kMergeFilters, text);
}
std::optional<WorktreeCleanlinessFilter> cleanlinessFilterNamed(std::string_view text) {
  return valueNamed<WorktreeCleanlinessFilter>(kCleanlinessFilters, text);
}

// The 64-bit FNV-1a hash of the path bytes, in hex, so the same path always gives the same
// identifier.
std::string worktreeID(std::string_view path) { return plugins::fnv1a64Hex(path); }

}  // namespace orvex::branchyard
