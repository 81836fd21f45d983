// The fixed inline style sheet and copy-path script of the directory page.
// Inline, because the page's Content-Security-Policy allows nothing else.
// Constants only; thread-safe.
#pragma once

#include <string_view>

namespace orvex::zuza::browser {

extern const std::string_view kPageStyleSheet;
// The script body, without the <script> tags around it.
extern const std::string_view kPageScript;

}  // namespace orvex::zuza::browser
