// One connection of the file browser: reads one request head, answers it
// with a file, a redirect, a plain-text error or a directory page, and
// closes the connection.
//
// Thread-safety: runs on the connection's own thread; shares only the
// ServeContext, which it reads (and whose activity time it stamps).
#pragma once

#include "zuza/browser/serve_context.h"

namespace orvex::zuza::browser {

// Takes ownership of the connected socket `fd` and always closes it. Never
// writes anything when the head is incomplete, too long or late.
void handleHttpRequest(ServeContext& context, int fd);

}  // namespace orvex::zuza::browser
