/*
 * Picks a Content-Type by lower-casing the text after the last dot and scanning a fixed table in
 * order.
 */
#include "zuza/browser/content_type.h"

#include <array>
#include <utility>

namespace orvex::zuza::browser {
namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";
constexpr std::size_t kLongestExtension = 5;  // "woff2"

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
}};

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
  // rfind searches the whole path, so a dot in a folder name counts: "a.d/file" yields extension
  // "d/file", which is six bytes and falls back to the default.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kDefaultType;
  std::string_view extension = path.substr(dot + 1);
  // Too-long extensions are rejected before folding, which also keeps the copy inside the
  // five-byte lower buffer.
  if (extension.empty() || extension.size() > kLongestExtension) return kDefaultType;
  char lower[kLongestExtension];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    // Only ASCII A-Z is folded, so "PNG" matches png while any other byte passes through
    // unchanged.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The buffer has no terminator; the view carries the length instead.
  std::string_view folded(lower, extension.size());
  for (const auto& [ext, type] : kTypes) {
    if (ext == folded) return type;
  }
  return kDefaultType;
}

}  // namespace orvex::zuza::browser
