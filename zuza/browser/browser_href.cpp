/*
 * Writes a folder's browser link; the root's empty path gives just "/__orvex/" plus any query.
 */
#include "zuza/browser/browser_href.h"

namespace orvex::zuza::browser {

void writeBrowserHref(PageWriter& out, std::string_view relative, bool hidden) {
  out.write("/__orvex/");
  out.writeUrlEncoded(relative);
  if (!relative.empty()) out.write("/");
  if (hidden) out.write("?hidden=1");
}

}  // namespace orvex::zuza::browser
