// Opens what the file browser serves: a path whose real (canonical) form was
// already checked to lie in the served root or in an external mount is
// opened again beneath a descriptor of that root, refusing every link on the
// way, so a folder swapped for a link after the check serves nothing from
// outside the tree. Where the kernel has no openat2 the real path is opened
// as before (its last component not followed) and the serve log says so once.
//
// Thread-safety: callable from every connection thread.
#pragma once

#include <string_view>

#include "zuza/browser/serve_context.h"
#include "zuza/core/fd.h"

namespace orvex::zuza::browser {

// Opens `real` with `flags` (O_CLOEXEC is added). `relative` is the request
// path that led there; its first segment names the external mount when
// `real` lies outside the root. An invalid descriptor with errno on failure.
UniqueFd openServed(const ServeContext& context, std::string_view relative, std::string_view real, int flags);

// Opens the canonical root as the descriptor that served paths are opened
// beneath.
UniqueFd openServedRoot(const std::string& root);

}  // namespace orvex::zuza::browser
