// Feeds arbitrary bytes through the keeper's side of a connection: frames cut
// from a client's byte stream with the keeper's length bound, and the
// payloads the keeper decodes itself (window sizes, shutdown modes, takeover
// requests), plus the client's decoding of takeover rejections.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zuza/core/frame.h"
#include "zuza/core/takeover.h"

namespace {

using namespace orvex::zuza;

const PortableMetadata& keeperMetadata() {
  static const PortableMetadata metadata{"11111111-2222-3333-4444-555555555555",
                                         "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 5, "", "codex", ""};
  return metadata;
}

void handle(const FrameView& frame) {
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Attach:
    case FrameType::Resize:
      if (frame.payload.size() == 4) (void)(getU16(frame.payload.data()) + getU16(frame.payload.data() + 2));
      break;
    case FrameType::PortableTakeover: {
      TakeoverAnswer answer = answerTakeoverRequest(frame.payload, keeperMetadata());
      if (answer.type == FrameType::TakeoverRejected && !decodeTakeoverRejection(answer.payload)) __builtin_trap();
      break;
    }
    case FrameType::TakeoverRejected: (void)decodeTakeoverRejection(frame.payload); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto parsed = parseFrame(rest, kMaxClientFrameLength);
    if (!parsed || !*parsed) break;
    if ((*parsed)->size > rest.size() || (*parsed)->size < kFrameHeaderSize) __builtin_trap();
    handle(**parsed);
    rest = rest.subspan((*parsed)->size);
  }
  // The takeover decoder's round trip on whatever the input encodes.
  if (auto decoded = decodeTakeoverRequest(std::span<const uint8_t>(data, size))) {
    auto encoded = encodeTakeoverRequest(*decoded);
    if (encoded && decodeTakeoverRequest(*encoded) != decoded) __builtin_trap();
  }
  return 0;
}
