/*
 * Destroying a DurableState hands it to releaseDurableState, which detaches its store.
 */
#include "divida/state/durable_state.h"

#include "divida/state/store.h"

namespace orvex::divida {

DurableState::~DurableState() { releaseDurableState(*this); }

}  // namespace orvex::divida
