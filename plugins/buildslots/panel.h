// The build-slot panel's content tree: a pure function of a snapshot and the
// current time. Only metadata fields of the records are read; no command,
// environment or digest of a build ever reaches the tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/buildslots/store.h"

namespace orvex::slotkeeper {

// Rows listed in the selected-worktree section.
inline constexpr std::size_t kSelectedRowLimit = 20;
// Characters of a requester id shown in a row.
inline constexpr std::size_t kRequesterIDShownCharacters = 18;

json::Value buildSlotPanelContent(const SlotkeeperSnapshot& snapshot, Seconds now);
json::Value recordRow(const SlotkeeperRecord& record, Seconds now, bool withWorktreeName,
                      std::string_view sectionWord);
json::Value recordList(std::vector<json::Value> rows);
std::string nextWaitingText(const SlotkeeperSnapshot& snapshot);
std::string relativeAgeLabel(Seconds time, Seconds now);
// Cut to `maximumBytes` UTF-8 bytes of whole characters ending in "…"; an
// empty text becomes "—".
std::string limitPanelText(std::string_view text, std::size_t maximumBytes);

}  // namespace orvex::slotkeeper
