/*
 * Keeps this thread's current load stage and, once a check refuses, that check's call site;
 * entering a new stage clears the old site.
 */
#include "divida/state/load_refusal.h"

namespace orvex::divida {

LoadRefusal& lastLoadRefusal() {
  thread_local LoadRefusal refusal;
  return refusal;
}

void enterLoadStage(std::string_view stage) {
  LoadRefusal& r = lastLoadRefusal();
  r.stage = stage;
  r.hasSite = false;
}

std::unexpected<Error> refuseLoad(std::source_location where) {
  LoadRefusal& r = lastLoadRefusal();
  r.site = where;
  r.hasSite = true;
  return fail(Error::CorruptStore);
}

}  // namespace orvex::divida
