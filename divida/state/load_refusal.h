// Which check of the load refused a document: the stage of the load that
// failed and, for the consistency and integrity checks, the function and
// line of the check itself. The load records it as it goes, on the thread
// that loads; the commit check of the test builds reads it to say which
// check a committed document breaks. Nothing else depends on it.
//
// Thread-local; costs a store of a pointer per stage and per refusal.
#pragma once

#include <source_location>
#include <string_view>

#include "divida/base/error.h"

namespace orvex::divida {

struct LoadRefusal {
  std::string_view stage;
  std::source_location site;
  bool hasSite = false;
};

// This thread's record of the last load's stage and refusal.
LoadRefusal& lastLoadRefusal();

// A load stage starts: its name is recorded and any earlier site forgotten.
void enterLoadStage(std::string_view stage);

// The one error of a failed check, with the place of the check recorded.
std::unexpected<Error> refuseLoad(std::source_location where = std::source_location::current());

}  // namespace orvex::divida
