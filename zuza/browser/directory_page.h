// The browser view of one directory: a self-contained HTML page with the
// root, a dotfile toggle, a crumb trail, a search form, the listing with
// links, sizes and actions, and the search results when a query was given.
// It is streamed as it is produced: no Content-Length, the end of the page
// is the end of the connection.
//
// Thread-safety: runs on the connection's thread; reads only the context.
#pragma once

#include <string_view>

#include "zuza/browser/serve_context.h"
#include "zuza/browser/socket_output.h"

namespace orvex::zuza::browser {

struct DirectoryPageRequest {
  std::string_view relative;  // below the root, empty for the root
  std::string_view real;      // canonical path of the directory
  bool hidden = false;        // dot names shown ("hidden=1")
  std::string_view query;     // the raw query string
  bool headOnly = false;      // HEAD: the header alone
};

// Writes the whole answer; a directory that cannot be opened gets 404.
void writeDirectoryPage(const ServeContext& context, int fd, const DirectoryPageRequest& request);

}  // namespace orvex::zuza::browser
