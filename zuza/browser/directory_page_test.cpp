// Directory pages and the subtree search, fetched from a real server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "zuza/browser/request_path.h"
#include "zuza/browser/testing/browser_fixture.h"

namespace orvex::zuza::browser {
namespace {

using testing::bodyOf;
using testing::sendRequest;
using testing::get;
using testing::ServerProcess;
using testing::statusOf;
using testing::TempTree;

// Moves on one byte past each hit, so overlapping hits each count: "aaa" holds "aa" twice.
std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Each test fills tree first and calls start() afterwards, so the server is launched over the
// finished tree, and port stays 0 until then.
class ServedTree : public ::testing::Test {
 protected:
  void start() {
    // The canonical form of the tree's path is what pages print in the root banner and in
    // copy-path values.
    root = *canonicalPath(tree.path());
    server.emplace(ServerProcess::startLibrary({tree.path()}));
    port = server->port();
    // A zero port means the server did not come up, and its standard error is printed to show why.
    // The ASSERT returns from start() at once.
    ASSERT_NE(port, 0) << server->standardError();
  }
  // Records a failure naming the target unless the status is 200. It returns only the body, so
  // callers search page text without headers.
  std::string page(const std::string& target) {
    std::string response = get(port, target);
    EXPECT_EQ(statusOf(response), 200) << target;
    return bodyOf(response);
  }
  // Members are destroyed in reverse order, so server is destroyed before tree.
  TempTree tree;
  std::string root;
  // It is held in an optional so the server is launched in start(), after the tree is filled,
  // rather than when the fixture is built.
  std::optional<ServerProcess> server;
  int port = 0;
};

class DirectoryPageTest : public ServedTree {
 protected:
  void SetUp() override {
    // 1536 bytes is 1.5 × 1024, which the listing prints as "1.5 KiB". The name carries &, < and >
    // so that both HTML escaping and URL encoding are exercised.
    tree.file("a&b<c>.txt", std::string(1536, 'x'));
    tree.dir("docs/b");
    // Its one-byte content shows as "1 B". alias.txt points at it to check that a harmless link
    // name still leads to a protected row.
    tree.file("id_rsa.key", "k");
    tree.symlink("alias.txt", "id_rsa.key");
    tree.symlink("link-dir", "docs");
    tree.symlink("link-file", "a&b<c>.txt");
    // A link to a missing target: it is listed as a link but answers 404 when fetched raw.
    tree.symlink("dangling", "nowhere");
    // A link leaving the served root, listed with an "outside selected root" note and browsable as
    // an external mount.
    tree.symlink("outside", outside.path());
    tree.file(".hidden-file", "h");
    tree.dir("empty");
    // A folder whose only entry is a dotfile, so it looks empty unless dotfiles are shown.
    tree.file("onlydots/.x", "x");
    // outside is a member built before SetUp runs, so its path already exists here. Its canonical
    // form is what the external-mount warning prints.
    outsideReal = *canonicalPath(outside.path());
    start();
  }
  TempTree outside;
  std::string outsideReal;
};

TEST_F(DirectoryPageTest, RootPageFragments) {
  std::string body = page("/__orvex/");
  // The page must begin with exactly this head, so any change to the doctype, meta tags or title
  // breaks the check.
  EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                               "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
                               "<title>Orvex Remote Files</title><style>\n"));
  EXPECT_NE(body.find("<h1>Remote files</h1><div class=\"root\">" + root + "</div>"), std::string::npos);
  EXPECT_NE(body.find("<a class=\"button secondary\" href=\"/__orvex/?hidden=1\">Show dotfiles</a>"),
            std::string::npos);
  // At the root, the crumb trail is a single "~" link to the browser root.
  EXPECT_NE(body.find("<nav class=\"crumbs\"><a href=\"/__orvex/\">~</a></nav>"), std::string::npos);
  EXPECT_EQ(body.find("Hidden files are visible."), std::string::npos);
  EXPECT_EQ(body.find(".hidden-file"), std::string::npos);
  EXPECT_EQ(body.find("External symlink mount."), std::string::npos);
  // With no query, the form is shown with an empty value and a 128-byte input limit.
  EXPECT_NE(body.find("<form method=\"get\"><input name=\"q\" maxlength=\"128\" placeholder=\"Search "
                      "names and text below this folder\" value=\"\"><button type=\"submit\">Search "
                      "subtree</button></form>"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("</script></main></body></html>"));

  // Each fragment is sought whole, so cell order, class names and attribute order are all pinned.
  // Folder links go through /__orvex/ with a trailing slash, while file links use the raw path.
  const std::string rows[] = {
      // Escaped name, encoded links, formatted size.
      "<tr><td class=\"kind\">\xF0\x9F\x93\x84</td><td class=\"name\"><a href=\"/a%26b%3Cc%3E.txt\">"
      "a&amp;b&lt;c&gt;.txt</a></td><td class=\"size\">1.5 KiB</td><td class=\"actions\"><div "
      "class=\"actions\"><a class=\"button secondary\" href=\"/a%26b%3Cc%3E.txt\">Open</a><a "
      "class=\"button secondary\" href=\"/a%26b%3Cc%3E.txt?download=1\">Download</a><button "
      "type=\"button\" class=\"secondary\" data-copy-path=\"" + root +
          "/a&amp;b&lt;c&gt;.txt\">Copy path</button></div></td></tr>",
      // Protected: no link, a badge, no Open or Download, still Copy path.
      "<tr><td class=\"kind\">\xF0\x9F\x93\x84</td><td class=\"name\">id_rsa.key<span "
      "class=\"badge\">Protected</span></td><td class=\"size\">1 B</td><td class=\"actions\"><div "
      "class=\"actions\"><button type=\"button\" class=\"secondary\" data-copy-path=\"" + root +
          "/id_rsa.key\">Copy path</button></div></td></tr>",
      // A harmless name that leads to a protected file is protected too.
      "<td class=\"name\">alias.txt<span class=\"badge\">Protected</span><span class=\"detail\">"
      "\xE2\x86\x92 id_rsa.key</span></td><td class=\"size\"></td><td class=\"actions\"><div "
      "class=\"actions\"><button",
      "<tr><td class=\"kind\">\xE2\x86\x97</td><td class=\"name\"><a href=\"/__orvex/link-dir/\">"
      "link-dir/</a><span class=\"detail\">\xE2\x86\x92 docs</span></td><td class=\"size\"></td><td "
      "class=\"actions\"><div class=\"actions\"><button",
      "<tr><td class=\"kind\">\xE2\x86\x97</td><td class=\"name\"><a href=\"/link-file\">link-file</a>"
      "<span class=\"detail\">\xE2\x86\x92 a&amp;b&lt;c&gt;.txt</span></td><td class=\"size\"></td><td "
      "class=\"actions\"><div class=\"actions\"><a class=\"button secondary\" href=\"/link-file\">Open</a>",
      "<tr><td class=\"kind\">\xE2\x86\x97</td><td class=\"name\"><a href=\"/dangling\">dangling</a><span "
      "class=\"detail\">\xE2\x86\x92 nowhere</span></td>",
      "<a href=\"/__orvex/outside/\">outside/</a><span class=\"detail\">\xE2\x86\x92 " + outside.path() +
          " \xC2\xB7 outside selected root</span>",
      "<tr><td class=\"kind\">\xF0\x9F\x93\x81</td><td class=\"name\"><a href=\"/__orvex/docs/\">docs/</a>"
      "</td><td class=\"size\"></td>",
  };
  for (const auto& row : rows) EXPECT_NE(body.find(row), std::string::npos) << row;
  // The dangling link is listed with a raw link, but fetching that link fails with 404.
  EXPECT_EQ(statusOf(get(port, "/dangling")), 404);
}

TEST_F(DirectoryPageTest, HiddenModeAndCrumbs) {
  std::string plain = page("/__orvex/docs/b/");
  // Each crumb links to the browser page of one ancestor ("~", then docs, then docs/b), with slash
  // spans between them.
  EXPECT_NE(plain.find("<nav class=\"crumbs\"><a href=\"/__orvex/\">~</a><span class=\"slash\">/</span>"
                       "<a href=\"/__orvex/docs/\">docs</a><span class=\"slash\">/</span><a "
                       "href=\"/__orvex/docs/b/\">b</a></nav>"),
            std::string::npos);

  std::string hidden = page("/__orvex/docs/b/?hidden=1");
  // In hidden mode, the toggle points back to the same folder without the flag.
  EXPECT_NE(hidden.find("<a class=\"button secondary\" href=\"/__orvex/docs/b/\">Hide dotfiles</a>"),
            std::string::npos);
  // In hidden mode, every crumb keeps ?hidden=1 so that moving up does not lose the mode.
  EXPECT_NE(hidden.find("<nav class=\"crumbs\"><a href=\"/__orvex/?hidden=1\">~</a><span "
                        "class=\"slash\">/</span><a href=\"/__orvex/docs/?hidden=1\">docs</a><span "
                        "class=\"slash\">/</span><a href=\"/__orvex/docs/b/?hidden=1\">b</a></nav>"),
            std::string::npos);
  EXPECT_NE(hidden.find("<div class=\"warning\"><strong>Hidden files are visible.</strong> Credential "
                        "stores, private keys, and common secret files remain protected.</div>"),
            std::string::npos);
  // A hidden input carries the mode along when the search form is submitted with GET.
  EXPECT_NE(hidden.find("<form method=\"get\"><input type=\"hidden\" name=\"hidden\" value=\"1\">"),
            std::string::npos);

  std::string rootHidden = page("/__orvex/?hidden=1");
  EXPECT_NE(rootHidden.find("<a href=\"/.hidden-file\">.hidden-file</a>"), std::string::npos);
  // Folder links keep the flag, while the dotfile's raw link does not.
  EXPECT_NE(rootHidden.find("<a href=\"/__orvex/docs/?hidden=1\">docs/</a>"), std::string::npos);
  // Raw file links never carry the flag.
  EXPECT_EQ(rootHidden.find("download=1?hidden"), std::string::npos);
  EXPECT_EQ(rootHidden.find(".txt?hidden=1"), std::string::npos);
}

TEST_F(DirectoryPageTest, EmptyFoldersExternalMountAndHead) {
  // The empty row spans all four columns: kind, name, size and actions.
  const std::string emptyRow = "<tbody><tr><td colspan=\"4\" class=\"empty\">This folder is empty.</td></tr></tbody>";
  EXPECT_NE(page("/__orvex/empty/").find(emptyRow), std::string::npos);
  EXPECT_NE(page("/__orvex/onlydots/").find(emptyRow), std::string::npos);
  // With dotfiles shown, the folder's ".x" fills the table, so the empty row is gone.
  EXPECT_EQ(page("/__orvex/onlydots/?hidden=1").find(emptyRow), std::string::npos);

  // Browsing through the "outside" link warns and prints the canonical path of the other tree.
  EXPECT_NE(page("/__orvex/outside/").find(
                "<div class=\"warning external\"><strong>External symlink mount.</strong> You are browsing "
                "outside the selected root at <span class=\"root\">" + outsideReal + "</span>.</div>"),
            std::string::npos);

  // A HEAD request is sent by hand, and the answer is the header block alone with no body.
  std::string head = sendRequest(port, "HEAD /__orvex/ HTTP/1.1\r\n\r\n");
  // The exact byte count pins the whole header block: adding, dropping or changing any header
  // changes it.
  EXPECT_EQ(head.size(), 369u);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                      "script-src 'unsafe-inline'; form-action 'self'; base-uri 'none'\r\n"),
            std::string::npos);
}

class SearchTest : public ServedTree {
 protected:
  // The search section and what follows it (the listing above it names
  // every entry of the folder anyway).
  std::string search(const std::string& where, const std::string& query) {
    // The query goes into the URL as given, so callers percent-encode it themselves and may append
    // "&hidden=1".
    std::string body = page(where + "?q=" + query);
    std::size_t at = body.find("<h2 class=\"search-title\">");
    // Returns an empty string when there is no search section, so every later find() of a result
    // row fails.
    return at == std::string::npos ? std::string() : body.substr(at);
  }
  // Counts result rows by the kind cell that marks search results.
  static std::size_t rows(const std::string& body) { return countOf(body, "<td class=\"kind\">\xE2\x8C\x95</td>"); }
  // Builds one expected result row from its link target, its path relative to the root, and a
  // match label ("file name", "folder name" or "file contents").
  static std::string row(const std::string& href, const std::string& path, const std::string& label) {
    return "<tr><td class=\"kind\">\xE2\x8C\x95</td><td class=\"name\"><a href=\"" + href + "\">" + path +
           "</a></td><td>" + label + "</td></tr>";
  }
};

// This sentence follows the result count whenever a limit ends the walk early.
constexpr std::string_view kStopped = " Search stopped at its safety limit; narrow the folder or query for more.";

TEST_F(SearchTest, MatchesNamesAndContents) {
  // "nothing" matches neither by name nor by contents.
  tree.file("docs/README", "nothing");
  tree.file("docs/guide.md", "see the Needle here");
  tree.file("docs/needle.txt", "needle also inside");
  tree.dir("docs/needles-folder");
  tree.file("docs/ecole.txt", "\xC3\x89" "COLE");
  tree.file("docs/binary.dat", std::string("\0needle", 7));
  tree.file("docs/needle.bin", std::string("\0", 1));
  tree.symlink("docs/needle-link", "guide.md");
  start();

  // The upper-case query finds "Needle" and "needle" because ASCII letters fold.
  std::string body = search("/__orvex/", "NEEDLE");
  EXPECT_TRUE(body.starts_with("<h2 class=\"search-title\">Search results</h2><section><table><thead><tr><th></th>"
                      "<th>Path</th><th>Match</th></tr></thead><tbody>"));
  EXPECT_NE(body.find(row("/docs/guide.md", "docs/guide.md", "file contents")), std::string::npos);
  // Name and content both match: reported once, by name.
  EXPECT_NE(body.find(row("/docs/needle.txt", "docs/needle.txt", "file name")), std::string::npos);
  EXPECT_NE(body.find(row("/__orvex/docs/needles-folder/", "docs/needles-folder", "folder name")), std::string::npos);
  EXPECT_NE(body.find(row("/docs/needle.bin", "docs/needle.bin", "file name")), std::string::npos);
  // binary.dat holds "needle" but starts with a NUL, so its contents are not searched and its name
  // does not match.
  EXPECT_EQ(body.find("binary.dat"), std::string::npos);
  // The symlink is not reported even though its own name contains "needle".
  EXPECT_EQ(body.find("needle-link"), std::string::npos);
  // The four rows are guide.md, needle.txt, needles-folder and needle.bin.
  EXPECT_EQ(rows(body), 4u);
  // Six files are scanned: README, guide.md, needle.txt, ecole.txt, binary.dat and needle.bin. The
  // link and the folder are not counted, and so few bytes round down to 0 MiB.
  EXPECT_NE(body.find("<div class=\"note\">4 results; scanned 6 files and 0 MiB.</div></section><script>"),
            std::string::npos);

  // Searching from docs still shows the path relative to the root, and "readme" finds README by
  // folding.
  EXPECT_NE(search("/__orvex/docs/", "readme").find(row("/docs/README", "docs/README", "file name")),
            std::string::npos);
  // Only ASCII letters fold.
  std::string accented = search("/__orvex/", "%C3%A9cole");
  EXPECT_NE(accented.find("No matches found."), std::string::npos);

  std::string one = search("/__orvex/docs/", "guide");
  // One hit uses the singular "result".
  EXPECT_NE(one.find("<div class=\"note\">1 result; scanned"), std::string::npos);

  std::string none = search("/__orvex/", "zzzz");
  // With no hits, one row spanning the three result columns says so, and the note still reports
  // the scan.
  EXPECT_NE(none.find("<tr><td colspan=\"3\" class=\"empty\">No matches found.</td></tr></tbody></table>"
                      "<div class=\"note\">0 results; scanned 6 files and 0 MiB.</div>"),
            std::string::npos);

  // A query over 128 bytes counts as none: no search section at all.
  std::string longQuery = page("/__orvex/?q=" + std::string(129, 'n'));
  EXPECT_EQ(longQuery.find("Search results"), std::string::npos);
  // The overlong query is also left out of the form, whose value stays empty.
  EXPECT_NE(longQuery.find("value=\"\""), std::string::npos);
  // The decoded query is HTML-escaped into the form value: a%26b decodes to a&b, which is written
  // as a&amp;b.
  EXPECT_NE(page("/__orvex/?q=a%26b").find("value=\"a&amp;b\""), std::string::npos);
}

TEST_F(SearchTest, ReadBoundsAndChunkBorders) {
  // 65533 x's come first, so "needle" fills bytes 65533 to 65538 and straddles the 65536-byte
  // mark. It is found only if matching carries across that read border.
  std::string border(65536 - 3, 'x');
  border += "needle";
  tree.file("border.txt", border);
  // 2 MiB minus 6 bytes, plus "needle", is exactly 2 097 152 bytes, with the match in the last
  // six.
  std::string atLimit(2 * 1024 * 1024 - 6, 'x');
  atLimit += "needle";
  tree.file("at-limit.txt", atLimit);
  // One byte over the limit: neither its contents nor even its name, which contains "needle", is
  // reported.
  tree.file("needle-over-limit.txt", atLimit + "y");
  start();
  // The 65539 bytes of border.txt plus the 2 097 152 bytes of at-limit.txt make about 2.06 MiB,
  // which prints as 2 MiB.
  std::string body = search("/__orvex/", "needle");
  EXPECT_NE(body.find(row("/border.txt", "border.txt", "file contents")), std::string::npos);
  EXPECT_NE(body.find(row("/at-limit.txt", "at-limit.txt", "file contents")), std::string::npos);
  EXPECT_EQ(body.find("needle-over-limit"), std::string::npos);
  // All three counted; only the two examined add their sizes (2 MiB + 64 KiB).
  EXPECT_NE(body.find("2 results; scanned 3 files and 2 MiB."), std::string::npos);
}

TEST_F(SearchTest, HiddenProtectedAndSkippedNeverAppear) {
  tree.file("match-visible.txt");
  tree.file(".match-hidden.txt");
  // It sits inside the credential folder, which stays protected even in hidden mode.
  tree.file(".ssh/match-key.txt");
  tree.file("match.pem");
  tree.file("node_modules/match-dep.txt");
  tree.file(".git/match-object");
  tree.file("DerivedData/match-build");
  tree.dir("node_modules/match-folder");
  // A link with a harmless name that points at the credential folder.
  tree.symlink("keys-link", ".ssh");
  start();

  std::string plain = search("/__orvex/", "match");
  // Dotfiles are hidden by default, so only match-visible.txt is reported.
  EXPECT_EQ(rows(plain), 1u);
  EXPECT_NE(plain.find("match-visible.txt"), std::string::npos);

  std::string hidden = search("/__orvex/", "match&hidden=1");
  EXPECT_NE(hidden.find(row("/.match-hidden.txt", ".match-hidden.txt", "file name")), std::string::npos);
  EXPECT_EQ(rows(hidden), 2u);
  // Protected files (.ssh, .pem) and the skipped node_modules, .git and DerivedData folders stay
  // out even with dotfiles shown.
  for (const char* never : {"match-key", "match.pem", "match-dep", "match-object", "match-build", "match-folder"}) {
    EXPECT_EQ(hidden.find(never), std::string::npos) << never;
  }
  // A skipped folder's own name is not reported either.
  EXPECT_EQ(rows(search("/__orvex/", "node_modules")), 0u);
  // Browsing the credential folder through a link with a harmless name:
  // its files are still protected, so the search never reads them.
  std::string throughLink = search("/__orvex/keys-link/", "match&hidden=1");
  EXPECT_NE(throughLink.find("No matches found."), std::string::npos);
  EXPECT_NE(page("/__orvex/keys-link/").find("match-key.txt<span class=\"badge\">Protected</span>"),
            std::string::npos);
}

TEST_F(SearchTest, SafetyLimitsStopTheWalk) {
  // 210 files, more than the 200-result cap.
  for (int i = 0; i < 210; ++i) tree.file("many/match-" + std::to_string(i), "");
  std::string deep = "deep";
  // Builds "deep/lvl00/lvl01/…/lvl12": thirteen nested folders, with %02d zero-padding the names.
  for (int level = 0; level <= 12; ++level) {
    char name[16];
    std::snprintf(name, sizeof name, "/lvl%02d", level);
    deep += name;
  }
  // The file sits inside lvl12, thirteen folders below deep.
  tree.file(deep + "/bottom-file", "");
  start();

  std::string many = search("/__orvex/many/", "match");
  // The walk stops at the 200th match, having scanned exactly 200 files, so the note ends with the
  // stop sentence.
  EXPECT_EQ(rows(many), 200u);
  EXPECT_NE(many.find(std::string("<div class=\"note\">200 results; scanned 200 files and 0 MiB.") +
                      std::string(kStopped) + "</div>"),
            std::string::npos);

  // Level 11 is the last one entered: its folders are still reported by
  // name, nothing deeper is seen, and the walk says it stopped.
  std::string folder = search("/__orvex/deep/", "lvl11");
  EXPECT_EQ(rows(folder), 1u);
  EXPECT_NE(folder.find(std::string(kStopped)), std::string::npos);
  std::string bottom = search("/__orvex/deep/", "bottom");
  // From deep/, the file is thirteen folders down, which is out of reach.
  EXPECT_EQ(rows(bottom), 0u);
  EXPECT_NE(bottom.find(std::string(kStopped)), std::string::npos);
  std::string shallow = search("/__orvex/deep/lvl00/lvl01/", "bottom");
  // From lvl01/, the file is eleven folders down (lvl02 to lvl12), which is in reach. Nothing is
  // cut off, so there is no stop note.
  EXPECT_EQ(rows(shallow), 1u);
  EXPECT_EQ(shallow.find(std::string(kStopped)), std::string::npos);
}

}  // namespace
}  // namespace orvex::zuza::browser

namespace orvex::zuza::browser {
namespace {

TEST_F(SearchTest, FileAndByteBudgetsStopTheWalk) {
  // 5001 empty files, one more than the files scanned before the walk stops.
  for (int i = 0; i < 5001; ++i) tree.file("files/f" + std::to_string(i), "");
  // Sparse files: their sizes count towards the byte budget, and their
  // first read (zeros) marks them binary, so the test stays cheap.
  for (int i = 0; i < 40; ++i) {
    std::string name = "bytes/s" + std::to_string(i);
    tree.file(name, "");
    // Extends each file to 2 MiB without writing data. At exactly 2 MiB, each file is still within
    // the per-file size limit shown by at-limit.txt.
    ASSERT_EQ(::truncate((tree.path() + "/" + name).c_str(), 2 * 1024 * 1024), 0);
  }
  start();
  std::string files = search("/__orvex/files/", "zzz");
  // The walk stops after 5000 files, and since they are empty, 0 MiB are counted.
  EXPECT_NE(files.find("0 results; scanned 5000 files and 0 MiB." + std::string(kStopped)), std::string::npos);
  std::string bytes = search("/__orvex/bytes/", "zzz");
  // 32 files × 2 MiB = 64 MiB, at which point the walk stops, leaving the other 8 files unscanned.
  EXPECT_NE(bytes.find("0 results; scanned 32 files and 64 MiB." + std::string(kStopped)), std::string::npos);
}

}  // namespace
}  // namespace orvex::zuza::browser
