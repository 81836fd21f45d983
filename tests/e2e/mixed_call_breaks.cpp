/*
 * Turns one valid params object into a slightly wrong one, so tests can see how a call with one
 * bad part is treated. breakParams parses the text and flattens every node into a list of Places
 * holding parent links. It draws one Place and one kind of break from the caller's generator,
 * adjusts the kind so it fits the node, applies exactly one change and serializes the result. The
 * same generator state always gives the same output. Text that is not a JSON object is returned
 * unchanged.
 */
#include "tests/e2e/mixed_call_breaks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/json/value.h"

namespace orvex::e2e::mixed {
namespace {

// Over every text bound the daemon has for a short text.
constexpr std::size_t kOverLongText = 5000;

// These are pointers into the parsed tree. They stay valid only until that tree is changed, which
// is why exactly one change is made.
struct Place {
  json::Value* node = nullptr;
  json::Value* parent = nullptr;  // null for the params object itself
  std::size_t index = 0;          // in the parent's members or items
};

// Walks in pre-order, so the root is always the first Place, with no parent and index 0.
void collect(json::Value& node, json::Value* parent, std::size_t index, std::vector<Place>& out) {
  out.push_back({&node, parent, index});
  if (node.kind() == json::Value::Kind::Object) {
    auto& members = node.asObject();
    for (std::size_t i = 0; i < members.size(); ++i) collect(members[i].second, &node, i, out);
  } else if (node.kind() == json::Value::Kind::Array) {
    auto& items = node.asArray();
    for (std::size_t i = 0; i < items.size(); ++i) collect(items[i], &node, i, out);
  }
}

// Reduces a draw modulo n, so n must not be zero. The caller never passes zero: places always
// holds the root, and the constant lists are non-empty.
std::size_t below(std::mt19937_64& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// Draws until the pick has a kind different from the node's. This terminates because the six
// candidates cover several kinds.
json::Value otherKind(const json::Value& node, std::mt19937_64& rng) {
  const std::array<json::Value, 6> kinds = {json::Value(),           json::Value::boolean(true),
                                            json::Value::integer(7), json::Value::string("x"),
                                            json::Value::array(),    json::Value::object()};
  for (;;) {
    const json::Value& pick = kinds[below(rng, kinds.size())];
    if (pick.kind() != node.kind()) return pick;
  }
}

// Seven variants: empty, uppercased ("X" when the text is empty, so it still changes), 5000 extra
// characters, a control byte, an "sk-" prefix, invalid UTF-8 bytes, or a leading space.
json::Value oddText(const std::string& text, std::mt19937_64& rng) {
  switch (below(rng, 7)) {
    case 0: return json::Value::string("");
    case 1: {
      std::string upper = text;
      std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return json::Value::string(upper.empty() ? "X" : upper);
    }
    case 2: return json::Value::string(text + std::string(kOverLongText, 'x'));
    case 3: return json::Value::string(text + "\x01" + "b");
    case 4: return json::Value::string("sk-" + text);
    case 5: return json::Value::string(text + "\xff\xfe");
    default: return json::Value::string(" " + text);
  }
}

json::Value oddNumber(std::mt19937_64& rng) {
  // One past the largest 64-bit and 32-bit unsigned values, a fraction, an exponent form, zero and
  // a negative number.
  static constexpr std::array<std::string_view, 6> kNumbers = {"0",          "-1",  "18446744073709551616",
                                                               "4294967296", "1.5", "1e2"};
  return json::Value::number(std::string(kNumbers[below(rng, kNumbers.size())]));
}

// The object at or above `place` that a member can be added to.
json::Value& nearestObject(const Place& place, json::Value& root) {
  if (place.node->kind() == json::Value::Kind::Object) return *place.node;
  if (place.parent != nullptr && place.parent->kind() == json::Value::Kind::Object) return *place.parent;
  return root;
}

// The array at or above `place`, or null.
json::Value* nearestArray(const Place& place) {
  if (place.node->kind() == json::Value::Kind::Array) return place.node;
  if (place.parent != nullptr && place.parent->kind() == json::Value::Kind::Array) return place.parent;
  return nullptr;
}

// kCount gives the number of kinds to draw from and is never applied as a break itself.
enum class Break { Drop, OtherKind, OddText, OddNumber, UnknownMember, MemberTwice, ItemTwice, kCount };

}  // namespace

std::string breakParams(std::string_view object, std::mt19937_64& rng) {
  auto parsed = json::parse(object);
  // A parse failure or a non-object is returned untouched, so the caller still gets text to send.
  if (!parsed || parsed->kind() != json::Value::Kind::Object) return std::string(object);
  json::Value root = std::move(*parsed);
  std::vector<Place> places;
  collect(root, nullptr, 0, places);
  // Never empty, since collect always adds the root.
  const Place place = places[below(rng, places.size())];
  auto kind = static_cast<Break>(below(rng, static_cast<std::size_t>(Break::kCount)));
  // The params object itself is never dropped or retyped.
  if (place.parent == nullptr && (kind == Break::Drop || kind == Break::OtherKind)) kind = Break::UnknownMember;
  if (kind == Break::OddText && place.node->kind() != json::Value::Kind::String) kind = Break::OtherKind;
  if (kind == Break::OddNumber && place.node->kind() != json::Value::Kind::Number) kind = Break::OtherKind;
  if (place.parent == nullptr && kind == Break::OtherKind) kind = Break::UnknownMember;

  switch (kind) {
    case Break::Drop:
      // parent is non-null here, because a Drop aimed at the root was turned into UnknownMember.
      if (place.parent->kind() == json::Value::Kind::Object) {
        auto& members = place.parent->asObject();
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(place.index));
      } else {
        auto& items = place.parent->asArray();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(place.index));
      }
      break;
    case Break::OtherKind: *place.node = otherKind(*place.node, rng); break;
    case Break::OddText: *place.node = oddText(place.node->asString(), rng); break;
    case Break::OddNumber: *place.node = oddNumber(rng); break;
    case Break::MemberTwice: {
      json::Value& target = nearestObject(place, root);
      auto& members = target.asObject();
      if (!members.empty()) {
        // Appending a copy of an existing member yields an object with one key twice, e.g.
        // {"a":1,"a":1}.
        const json::Member copy = members[below(rng, members.size())];
        members.push_back(copy);
        break;
      }
      // An empty object has no member to repeat, so an unknown member is added instead.
      members.emplace_back("unexpected_member", json::Value::integer(1));
      break;
    }
    case Break::ItemTwice:
      // A list with one of its items twice (ids, options), else a member
      // nobody defined.
      if (json::Value* list = nearestArray(place); list != nullptr && !list->asArray().empty()) {
        const json::Value copy = list->asArray()[below(rng, list->asArray().size())];
        list->push(copy);
        break;
      }
      nearestObject(place, root).asObject().emplace_back("unexpected_member", json::Value::integer(1));
      break;
    case Break::UnknownMember:
    // kCount is never drawn. Handling it anyway keeps the switch complete.
    case Break::kCount:
      nearestObject(place, root).asObject().emplace_back("unexpected_member", json::Value::integer(1));
      break;
  }
  return json::serialize(root);
}

}  // namespace orvex::e2e::mixed
