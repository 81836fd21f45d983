/*
 * Hands a DurableState to releaseDurableState whenever it is destroyed.
 */
#include "divida/core/durable_state.h"

#include "divida/core/store.h"

namespace orvex::divida {

DurableState::~DurableState() { releaseDurableState(*this); }

}  // namespace orvex::divida
