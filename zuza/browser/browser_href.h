// The link to a folder's browser view, shared by the directory page and the
// search results.
//
// Thread-safety: writes only to the given PageWriter.
#pragma once

#include <string_view>

#include "zuza/browser/socket_output.h"

namespace orvex::zuza::browser {

// "/__orvex/" + the relative path URL-encoded + "/" (unless empty) +
// "?hidden=1" when `hidden`.
void writeBrowserHref(PageWriter& out, std::string_view relative, bool hidden);

}  // namespace orvex::zuza::browser
