// Which paths the file browser never delivers: credential stores, private
// keys and common secret files. Pure; thread-safe.
#pragma once

#include <string_view>

namespace orvex::zuza::browser {

// A relative path ("a/b/c", no leading or trailing "/") is protected when a
// segment is a credential folder (".ssh", ".aws", ".kube", ".gnupg",
// ".docker"), or its last segment is a secret file (".netrc", ".npmrc",
// ".pypirc", ".env", ".env.*") or a key file ("*.pem", "*.key", "*.p12",
// "*.pfx", any case). The empty path is not protected.
bool isProtectedPath(std::string_view relative);

// The same rule over the place a path really leads to: `relative` as asked
// for, and the canonical `real` path's part below `root` (the whole real path
// when it lies outside the root, as in an external mount), so that a link
// with a harmless name cannot hand out a protected file.
bool isProtectedTarget(std::string_view root, std::string_view relative, std::string_view real);

}  // namespace orvex::zuza::browser
