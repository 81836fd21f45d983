// The event stream's three methods: events.list pages through the event
// log; events.subscribe opens the connection's one subscription (replacing
// any earlier one) and events.unsubscribe closes it. A cursor or identity
// that the daemon cannot follow is no error: the list answers with a
// resync part, the subscribe answer is followed by `events/resyncRequired`.
// All three answer a wrong protocol pair with -32602 "invalid_parameters".
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/records/fields.h"
#include "divida/api/method_arm.h"

namespace orvex::divida {

// The params of the methods that close a subscription by its id.
struct SubscriptionRefParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string subscriptionId;

  static constexpr auto fields() {
    using records::required;
    using P = SubscriptionRefParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
                      required("subscription_id", &P::subscriptionId)};
  }
  bool operator==(const SubscriptionRefParams&) const = default;
};

ArmResult eventsListArm(const MethodRequest& request, json::Writer& result);
ArmResult eventsSubscribeArm(const MethodRequest& request, json::Writer& result);
ArmResult eventsUnsubscribeArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
