/*
 * Streams one HTML page for a served directory straight to the socket: headers, toolbar,
 * breadcrumbs, one table row per entry and, when a q query is present, a search section.
 * writeDirectoryPage opens the directory through openServed and hands the same DirectoryReader to
 * the listing. writeEntryRow uses that reader's descriptor for its readlinkat and fstatat lookups.
 * Each row becomes a folder link, a file link or a plain protected name, decided by the entry's
 * kind, its resolved symlink target and isProtectedTarget. Everything goes through PageWriter, and
 * the listing stops as soon as out.ok() turns false.
 */
#include "zuza/browser/directory_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zuza/browser/browser_href.h"
#include "zuza/browser/directory_reader.h"
#include "zuza/browser/http_request.h"
#include "zuza/browser/page_assets.h"
#include "zuza/browser/protected_path.h"
#include "zuza/browser/request_path.h"
#include "zuza/browser/responses.h"
#include "zuza/browser/search.h"
#include "zuza/browser/served_open.h"
#include "zuza/browser/size_format.h"

namespace orvex::zuza::browser {
namespace {

// These headers go out before any body, HEAD included. The page has no Content-Length, so
// Connection: close ends it by closing the socket.
constexpr std::string_view kPageHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\nX-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; form-action 'self'; base-uri 'none'\r\nConnection: close\r\n\r\n";
// Pins the header length so any edit to the text is noticed at compile time.
static_assert(kPageHeader.size() == 369);

constexpr std::string_view kIconFolder = "\xF0\x9F\x93\x81";  // U+1F4C1
constexpr std::string_view kIconLink = "\xE2\x86\x97";        // U+2197
constexpr std::string_view kIconFile = "\xF0\x9F\x93\x84";    // U+1F4C4

// A link's target text is shown when it is shorter than this.
constexpr std::size_t kLinkTargetCapacity = 4096;

// At the root the child path is the bare name. Otherwise joinPath may refuse the join, and then
// fits is false and the listing skips the entry.
std::string childRelative(std::string_view relative, std::string_view name, bool& fits) {
  fits = true;
  if (relative.empty()) return std::string(name);
  auto joined = joinPath(relative, name);
  if (!joined) {
    fits = false;
    return {};
  }
  return std::move(*joined);
}

// Links each segment to the prefix ending at it. For "a/b" it writes ~, then a linking to "a",
// then b linking to "a/b".
void writeBreadcrumbs(PageWriter& out, std::string_view relative, bool hidden) {
  out.write("<a href=\"/__orvex/");
  if (hidden) out.write("?hidden=1");
  out.write("\">~</a>");
  std::size_t end = 0;
  while (end < relative.size()) {
    std::size_t slash = relative.find('/', end);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view segment = relative.substr(end, slash - end);
    std::string_view prefix = relative.substr(0, slash);
    // end moves past the slash before the empty check, so empty segments from doubled or trailing
    // slashes are skipped without stalling.
    end = slash + 1;
    if (segment.empty()) continue;
    out.write("<span class=\"slash\">/</span><a href=\"");
    writeBrowserHref(out, prefix, hidden);
    out.write("\">");
    out.writeHtmlEscaped(segment);
    out.write("</a>");
  }
}

// Adds a slash only when root lacks one, so root "/" with "x" gives "/x". At the folder root the
// button copies root alone.
void writeCopyPath(PageWriter& out, std::string_view root, std::string_view relative) {
  out.write("<button type=\"button\" class=\"secondary\" data-copy-path=\"");
  out.writeHtmlEscaped(root);
  if (!relative.empty()) {
    if (!root.ends_with('/')) out.write("/");
    out.writeHtmlEscaped(relative);
  }
  out.write("\">Copy path</button>");
}

void writeEntryRow(const ServeContext& context, PageWriter& out, DirectoryReader& reader,
                   const DirectoryPageRequest& request, const DirectoryEntry& entry,
                   const std::string& childRel) {
  const std::string_view root = context.root;
  auto joined = joinPath(request.real, entry.name);
  std::optional<std::string> target;
  bool dirLike = entry.kind == EntryKind::Directory;
  // A symlink is resolved to decide whether it acts as a folder. A broken link or failed stat
  // leaves dirLike false, so the link is shown as a file.
  if (entry.kind == EntryKind::Symlink && joined) {
    target = canonicalPath(*joined);
    if (target) {
      auto status = statPath(*target);
      dirLike = status && status->kind == FileKind::Directory;
    }
  }
  // Protection is checked on the resolved target, else on the joined path, else on an empty path
  // when the join failed.
  std::string_view realForCheck = target ? std::string_view(*target)
                                  : joined ? std::string_view(*joined)
                                           : std::string_view();
  const bool isProtected = isProtectedTarget(root, childRel, realForCheck);

  out.write("<tr><td class=\"kind\">");
  out.write(entry.kind == EntryKind::Directory ? kIconFolder
            : entry.kind == EntryKind::Symlink ? kIconLink
                                               : kIconFile);
  out.write("</td><td class=\"name\">");
  // Protected folders stay linked so they can be browsed into. Protected files get no link and no
  // Open or Download actions.
  const bool linked = !isProtected || dirLike;
  if (linked) {
    out.write("<a href=\"");
    // Folders go to the browser view and keep the hidden flag; files link to their own path from
    // the site root.
    if (dirLike) {
      writeBrowserHref(out, childRel, request.hidden);
    } else {
      out.write("/");
      out.writeUrlEncoded(childRel);
    }
    out.write("\">");
  }
  out.writeHtmlEscaped(entry.name);
  if (dirLike) out.write("/");
  if (linked) out.write("</a>");
  if (isProtected) out.write("<span class=\"badge\">Protected</span>");

  if (entry.kind == EntryKind::Symlink) {
    std::string nameCopy(entry.name);
    char text[kLinkTargetCapacity];
    // readlinkat writes no terminator. A result that fills the whole buffer may be cut short, so
    // only shorter targets are shown; errors and empty results show nothing.
    ssize_t n = ::readlinkat(reader.fd(), nameCopy.c_str(), text, sizeof text);
    if (n >= 1 && static_cast<std::size_t>(n) < kLinkTargetCapacity) {
      out.write("<span class=\"detail\">\xE2\x86\x92 ");  // U+2192
      out.writeHtmlEscaped(std::string_view(text, static_cast<std::size_t>(n)));
      // The outside-root note needs a canonical target, so it is left out when the link could not
      // be resolved.
      if (target && !isWithinRoot(*target, root)) {
        out.write(" \xC2\xB7 outside selected root");  // U+00B7
      }
      out.write("</span>");
    }
  }

  out.write("</td><td class=\"size\">");
  // Size is shown only for entries listed as regular files.
  if (entry.kind == EntryKind::Regular) {
    std::string nameCopy(entry.name);
    struct stat st {};
    if (::fstatat(reader.fd(), nameCopy.c_str(), &st, 0) == 0) {
      out.write(formatSize(static_cast<std::uint64_t>(st.st_size)));
    }
  }
  out.write("</td><td class=\"actions\"><div class=\"actions\">");
  if (!dirLike && !isProtected) {
    out.write("<a class=\"button secondary\" href=\"/");
    out.writeUrlEncoded(childRel);
    out.write("\">Open</a><a class=\"button secondary\" href=\"/");
    out.writeUrlEncoded(childRel);
    out.write("?download=1\">Download</a>");
  }
  // Every row gets a copy button, protected ones included.
  writeCopyPath(out, root, childRel);
  out.write("</div></td></tr>");
}

void writeListing(const ServeContext& context, PageWriter& out, DirectoryReader& reader,
                  const DirectoryPageRequest& request) {
  out.write(
      "<section><table><thead><tr><th></th><th>Name</th><th>Size</th><th>Actions</th></tr>"
      "</thead><tbody>");
  bool anyRow = false;
  DirectoryEntry entry;
  // Stops early once the writer reports a failure. Dotfiles are skipped unless hidden is set.
  while (out.ok() && reader.next(entry)) {
    if (!request.hidden && entry.name.starts_with('.')) continue;
    bool fits = true;
    std::string childRel = childRelative(request.relative, entry.name, fits);
    if (!fits) continue;
    writeEntryRow(context, out, reader, request, entry, childRel);
    anyRow = true;
  }
  // This note also appears when every entry was hidden or skipped, not only when the folder is
  // truly empty.
  if (!anyRow) out.write("<tr><td colspan=\"4\" class=\"empty\">This folder is empty.</td></tr>");
  out.write("</tbody></table></section>");
}

}  // namespace

void writeDirectoryPage(const ServeContext& context, int fd, const DirectoryPageRequest& request) {
  DirectoryReader reader;
  // The directory is opened before any output, so a failure can still send a clean 404.
  if (!reader.open(openServed(context, request.relative, request.real, O_RDONLY | O_DIRECTORY))) {
    writeErrorResponse(fd, HttpStatus::NotFound, request.headOnly);
    return;
  }
  PageWriter out(fd);
  out.write(kPageHeader);
  // HEAD gets the same headers and no body.
  if (request.headOnly) {
    out.flush();
    return;
  }
  out.write("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">\n");
  out.write("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n");
  out.write("<title>Orvex Remote Files</title><style>\n");
  out.write(kPageStyleSheet);
  out.write(
      "</style></head><body><main><header><div><h1>Remote files</h1><div class=\"root\">");
  out.writeHtmlEscaped(context.root);
  out.write("</div></div><div class=\"toolbar\"><a class=\"button secondary\" href=\"");
  // The toggle points at the same folder with the hidden flag flipped.
  writeBrowserHref(out, request.relative, !request.hidden);
  out.write("\">");
  out.write(request.hidden ? "Hide dotfiles" : "Show dotfiles");
  out.write("</a></div></header><nav class=\"crumbs\">");
  writeBreadcrumbs(out, request.relative, request.hidden);
  out.write("</nav>");
  if (request.hidden) {
    out.write(
        "<div class=\"warning\"><strong>Hidden files are visible.</strong> Credential stores, "
        "private keys, and common secret files remain protected.</div>");
  }
  // real lies outside the root when it was reached through a symlink, and the banner then names
  // where it actually is.
  if (!isWithinRoot(request.real, context.root)) {
    out.write(
        "<div class=\"warning external\"><strong>External symlink mount.</strong> You are "
        "browsing outside the selected root at <span class=\"root\">");
    out.writeHtmlEscaped(request.real);
    out.write("</span>.</div>");
  }
  // The query is capped at kMaxSearchQueryBytes and echoed back, escaped, into the input so the
  // form keeps it.
  const std::string query = queryParamOrEmpty(request.query, "q", kMaxSearchQueryBytes);
  out.write("<form method=\"get\">");
  if (request.hidden) out.write("<input type=\"hidden\" name=\"hidden\" value=\"1\">");
  out.write(
      "<input name=\"q\" maxlength=\"128\" placeholder=\"Search names and text below this "
      "folder\" value=\"");
  out.writeHtmlEscaped(query);
  out.write("\"><button type=\"submit\">Search subtree</button></form>");
  writeListing(context, out, reader, request);
  // The search runs after the listing, and only while the writer still reports success.
  if (!query.empty() && out.ok()) {
    SearchRequest search{request.real, request.relative, query, request.hidden};
    writeSearchSection(context, out, search);
  }
  out.write("<script>");
  out.write(kPageScript);
  out.write("</script></main></body></html>");
  // Sends whatever PageWriter still holds; the page then ends when the connection closes.
  out.flush();
}

}  // namespace orvex::zuza::browser
