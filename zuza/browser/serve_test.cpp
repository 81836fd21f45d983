// The file browser as a client sees it: a real server process on loopback,
// raw sockets for exact bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuza/browser/request_path.h"
#include "common/posix/unique_fd.h"
#include "zuza/browser/testing/browser_fixture.h"

namespace orvex::zuza::browser {
namespace {

using testing::bodyOf;
using testing::sendRequest;
using testing::get;
using testing::ServerProcess;
using testing::statusOf;
using testing::TempTree;

// Generous for any client of these tests, short enough to keep idle tests quick.
constexpr int kTestHeadReadLimitMs = 3000;

// The tree mixes ordinary files, dotfiles, an upper-case .PEM name and index.html pages with
// symlinks into .ssh, to /etc/passwd and into a second tree, `outside`. The server starts through
// the library entry with the test limits, not through the built program.
class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("docs/a.txt", "hello\n");
    tree.dir("docs/sub");
    tree.dir("empty");
    tree.file("sp ace.txt", "space");
    tree.file("FILE.JPG", "jpg");
    tree.file(".ssh/config", "ssh secret");
    tree.file(".config/x", "config");
    tree.file("x/.env.local", "env");
    tree.file("certs/site.PEM", "pem");
    tree.file(".envrc", "envrc");
    tree.file("notes.key.txt", "notes");
    tree.file("site/index.html", "<p>site</p>");
    // The link target is relative to site2, so it lands on .ssh/config.
    tree.symlink("site2/index.html", "../.ssh/config");
    tree.symlink("notes.txt", ".ssh/config");
    tree.symlink("sshlink", ".ssh");
    tree.symlink("docs/passwd-link", "/etc/passwd");
    outside.file("file.txt", "outside");
    outside.file("inner/b.txt", "inner");
    // mount is a top-level link to the outside tree, and docs/deep a nested one to the same place;
    // the tests expect files through mount to be served and those through docs/deep to be refused.
    tree.symlink("mount", outside.path());
    tree.symlink("docs/deep", outside.path());
    tree.symlink("topfile", outside.path() + "/file.txt");
    root = *canonicalPath(tree.path());
    // Held in an optional because the server can start only after the tree is built.
    server.emplace(ServerProcess::startLibrary({tree.path()}, limits()));
    port = server->port();
    ASSERT_NE(port, 0) << server->standardError();
  }
  // Only the head read limit is shortened, so the idle tests end quickly; the other limits keep
  // their defaults.
  static ServeLimits limits() {
    ServeLimits l;
    l.headReadLimitMs = kTestHeadReadLimitMs;
    return l;
  }

  TempTree tree;
  TempTree outside;
  std::string root;
  std::optional<ServerProcess> server;
  int port = 0;
};

// Each request must get its status, and no response may contain "root:", the start of /etc/passwd.
TEST_F(BrowserServerTest, HostileRequestsNeverLeaveTheRoot) {
  struct Case {
    std::string requestLine;
    int status;
  };
  // Dot-dot in any spelling, whether literal, percent-encoded or with an encoded slash, is 403, as
  // are a NUL byte, a bad escape, an absolute-form or relative target, and an overlong name. Names
  // that merely look odd ("....", "//", backslashes, a doubly encoded dot) stay inside the root
  // and are 404. Dot segments, doubled slashes and the top-level mount link still serve.
  const Case cases[] = {
      {"GET /../etc/passwd HTTP/1.1", 403},
      {"GET /docs/../../etc/passwd HTTP/1.1", 403},
      {"GET /%2e%2e/etc/passwd HTTP/1.1", 403},
      {"GET /%2E%2E%2Fetc%2Fpasswd HTTP/1.1", 403},
      {"GET /docs/%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 403},
      {"GET /..%2f..%2f..%2fetc%2fpasswd HTTP/1.1", 403},
      {"GET /docs%2f..%2f..%2fetc/passwd HTTP/1.1", 403},
      {"GET /%252e%252e/etc/passwd HTTP/1.1", 404},  // decoded once: a literal "%2e%2e"
      {"GET /....//etc/passwd HTTP/1.1", 404},
      {"GET /docs/a.txt%00.png HTTP/1.1", 403},
      {"GET /%00 HTTP/1.1", 403},
      {"GET /docs/a.txt%00 HTTP/1.1", 403},
      {"GET /%zz HTTP/1.1", 403},
      {"GET /% HTTP/1.1", 403},
      {"GET //etc/passwd HTTP/1.1", 404},
      {"GET /\\..\\etc\\passwd HTTP/1.1", 404},
      {"GET http://127.0.0.1/etc/passwd HTTP/1.1", 403},
      {"GET etc/passwd HTTP/1.1", 403},
      {"GET /__orvex/../ HTTP/1.1", 403},
      {"GET /__orvex/%2e%2e/ HTTP/1.1", 403},
      {"GET /__orvex/docs/%2E%2E/%2E%2E/ HTTP/1.1", 403},
      {"GET /docs/passwd-link HTTP/1.1", 403},
      {"GET /docs/deep/file.txt HTTP/1.1", 403},
      {"GET /docs/deep HTTP/1.1", 403},
      {"GET /topfile HTTP/1.1", 403},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1", 403},
      {"GET /./docs/./a.txt HTTP/1.1", 200},
      {"GET /docs//a.txt HTTP/1.1", 200},
      {"GET /mount/inner/b.txt HTTP/1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine.substr(0, 60));
    std::string response = sendRequest(port, c.requestLine + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(response), c.status) << response.substr(0, 60);
    EXPECT_EQ(response.find("root:"), std::string::npos);
  }
}

TEST_F(BrowserServerTest, ProtectedFilesAreRefusedAlsoThroughLinks) {
  // "/.ssh/missing" is 404 rather than 403, so for it the missing file is what is reported.
  const std::pair<std::string, int> cases[] = {
      {"/.ssh/config", 403},
      {"/x/.env.local", 403},
      {"/certs/site.PEM", 403},
      {"/.ssh/missing", 404},
      {"/notes.txt", 403},          // a link with a harmless name to .ssh/config
      {"/site2/", 403},             // an index.html that is such a link
      {"/sshlink/config", 403},     // a folder link with a harmless name
      {"/__orvex/notes.txt", 403},  // the browser's redirect to a raw file
      {"/.envrc", 200},
      {"/notes.key.txt", 200},
      {"/.config/x", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    std::string response = get(port, target);
    EXPECT_EQ(statusOf(response), status);
    EXPECT_EQ(response.find("ssh secret"), std::string::npos);
  }
}

// Error answers are short plain-text bodies marked no-store; HEAD gets the same head with no body;
// a request line without a version is 400; a file answer carries the fixed set of protective
// headers.
TEST_F(BrowserServerTest, ExactResponseBytes) {
  EXPECT_EQ(get(port, "/missing"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "404 Not Found\n");
  EXPECT_EQ(sendRequest(port, "HEAD /missing HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(sendRequest(port, "DELETE / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 23\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "405 Method Not Allowed\n");
  EXPECT_EQ(sendRequest(port, "GET /\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 16\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "400 Bad Request\n");
  EXPECT_EQ(get(port, "/__orvex"),
            "HTTP/1.1 302 Found\r\nLocation: /__orvex/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get(port, "/docs/a.txt"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Cache-Control: no-cache\r\nCross-Origin-Resource-Policy: same-origin\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: close\r\n\r\nhello\n");
  // Only download=1 adds Content-Disposition, placed right after Content-Length; download=true
  // adds nothing.
  std::string head = sendRequest(port, "HEAD /docs/a.txt?download=1 HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 6\r\nContent-Disposition: attachment\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n"));
  EXPECT_EQ(get(port, "/docs/a.txt?download=true").find("Content-Disposition"), std::string::npos);
  // The content type comes from the extension regardless of case.
  EXPECT_NE(get(port, "/FILE.JPG").find("Content-Type: image/jpeg\r\n"), std::string::npos);
}

TEST_F(BrowserServerTest, BodyIsExactlyTheLengthOfTheOpenedFile) {
  // A /proc file is a regular file of length 0 that still reads as text:
  // the answer says 0 bytes and sends 0 bytes.
  tree.symlink("proc", "/proc");
  std::string response = get(port, "/proc/self/status");
  EXPECT_EQ(statusOf(response), 200);
  EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(response), "");
}

// With browse mode off, a raw directory URL without its slash redirects to the slashed form and
// drops the query; a browser URL for a file redirects to the raw URL, keeping the
// percent-encoding.
TEST_F(BrowserServerTest, RedirectsAndIndexWithBrowseModeOff) {
  const std::pair<std::string, std::string> cases[] = {
      {"/docs", "/docs/"},
      {"/docs?x=1", "/docs/"},
      {"/__orvex/docs?q=a", "/__orvex/docs/"},
      {"/__orvex/docs/a.txt", "/docs/a.txt"},
      {"/__orvex/sp%20ace.txt", "/sp%20ace.txt"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    std::string response = sendRequest(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(response), 302);
    EXPECT_NE(response.find("\r\nLocation: " + location + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(bodyOf(get(port, "/site/")), "<p>site</p>");
  EXPECT_NE(get(port, "/site/").find("text/html; charset=utf-8"), std::string::npos);
  // A raw directory is served only through its index.html; without one it is 404.
  EXPECT_EQ(statusOf(get(port, "/docs/")), 404);  // no listing on raw URLs
  EXPECT_EQ(statusOf(get(port, "/__orvex/.config/")), 404);
  // Hidden directories appear in the browser only with hidden=1.
  EXPECT_EQ(statusOf(get(port, "/__orvex/.config/?hidden=1")), 200);
}

// With --browse-mode, raw directory URLs, slashed or not, redirect into /__orvex/, while files are
// still served raw.
TEST(BrowserServerBrowseModeTest, RawDirectoriesRedirectIntoTheBrowser) {
  TempTree tree;
  tree.file("docs/a.txt", "a");
  ServerProcess server = ServerProcess::startLibrary({tree.path(), "--browse-mode"});
  int port = server.port();
  ASSERT_NE(port, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/__orvex/"},
      {"/docs", "/__orvex/docs/"},
      {"/docs/", "/__orvex/docs/"},
  };
  for (const auto& [target, location] : cases) {
    std::string response = get(port, target);
    EXPECT_EQ(statusOf(response), 302) << target;
    EXPECT_NE(response.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << target;
  }
  EXPECT_EQ(bodyOf(get(port, "/docs/a.txt")), "a");
}

// Allowed hosts are loopback names with any port, plus no Host header at all; everything else is
// refused, the browser page included.
TEST_F(BrowserServerTest, ForeignHostHeaderIsRefused) {
  const std::pair<std::string, int> cases[] = {
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:8080\r\n", 403},
      {"Host: 127.0.0.1.nip.example\r\n", 403},
      {"Host: 127.0.0.1:1234\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: [::1]:80\r\n", 200},
      {"", 200},
  };
  for (const auto& [header, status] : cases) {
    SCOPED_TRACE(header);
    std::string response = sendRequest(port, "GET /docs/a.txt HTTP/1.1\r\n" + header + "\r\n");
    EXPECT_EQ(statusOf(response), status);
    if (status == 403) {
      EXPECT_EQ(response.find("hello"), std::string::npos);
    }
  }
  std::string page = sendRequest(port, "GET /__orvex/ HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(statusOf(page), 403);
}

TEST_F(BrowserServerTest, IncompleteHeadsGetNoAnswer) {
  // A head that fills the buffer without a blank line.
  EXPECT_EQ(sendRequest(port, "GET /" + std::string(16384, 'a')), "");
  // A client that connects and sends nothing, or half a head, is closed
  // unanswered once the read limit passes (well before the client gives up).
  for (std::string partial : {"", "GET /docs/a.txt HTTP/1.1\r\n"}) {
    bool closed = false;
    // The client waits five times the read limit; closed shows that the server dropped the
    // connection before the client gave up.
    EXPECT_EQ(sendRequest(port, partial, kTestHeadReadLimitMs * 5, &closed), "");
    EXPECT_TRUE(closed) << partial;
  }
  // The server is still serving.
  EXPECT_EQ(bodyOf(get(port, "/docs/a.txt")), "hello\n");
}

}  // namespace
}  // namespace orvex::zuza::browser

namespace orvex::zuza::browser {
namespace {

// Prints how many bytes the server sent for one GET, after it closed (a
// reset counts as closed: a refused peer's request is left unread).
constexpr const char* kCountingClient =
    "import socket,sys\n"
    "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
    "s.sendall(b'GET /docs/a.txt HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
    "s.settimeout(20)\n"
    "n=0\n"
    "while True:\n"
    "  try: d=s.recv(65536)\n"
    "  except ConnectionResetError: break\n"
    "  if not d: break\n"
    "  n+=len(d)\n"
    "print(n)\n";

// The script travels in the ZB_CLIENT environment variable, so the shell command needs no quoting
// of Python source; 2>&1 lets a traceback show up in the compared output.
std::string countingClient(int port, bool otherUser) {
  std::string command = std::string(otherUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                        "/usr/bin/python3 -c \"$ZB_CLIENT\" " + std::to_string(port) + " 2>&1";
  ::setenv("ZB_CLIENT", kCountingClient, 1);
  return testing::runCommand(command);
}

// A same-user client counts exactly the bytes of a full answer; a client running as uid 65534
// receives none.
TEST_F(BrowserServerTest, PeersOfAnotherUserGetNoBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  EXPECT_EQ(countingClient(port, false), std::to_string(get(port, "/docs/a.txt").size()) + "\n");
  EXPECT_EQ(countingClient(port, true), "0\n");
  // The refused peer did not disturb the server.
  EXPECT_EQ(bodyOf(get(port, "/docs/a.txt")), "hello\n");
}

// Connects and sends nothing, so the connection occupies one server slot until the head read limit
// ends it. A failed connect is only recorded, and the fd is returned anyway.
int connectIdle(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// With a cap of 2, two silent connections fill every slot, so a third connection is closed
// unanswered; once they are released, requests are served again.
TEST(BrowserServerLimitsTest, ConnectionsOverTheCapAreClosedAtOnce) {
  TempTree tree;
  tree.file("a.txt", "a");
  ServeLimits limits;
  limits.maxConnections = 2;
  limits.headReadLimitMs = 60000;  // the idle holders stay for the whole test
  ServerProcess server = ServerProcess::startLibrary({tree.path()}, limits);
  int port = server.port();
  ASSERT_NE(port, 0);
  // Retries cover the moment between a finished answer and its slot
  // being given back.
  auto servedSoon = [&] {
    std::string body;
    for (int attempt = 0; attempt < 100 && body != "a"; ++attempt) {
      body = bodyOf(get(port, "/a.txt"));
      if (body != "a") ::usleep(50000);
    }
    return body == "a";
  };
  UniqueFd first(connectIdle(port));
  UniqueFd second(connectIdle(port));
  bool closed = false;
  // Waits up to 10 s; closed shows that the server ended the connection rather than the wait
  // running out.
  EXPECT_EQ(sendRequest(port, "GET /a.txt HTTP/1.1\r\n\r\n", 10000, &closed), "");
  EXPECT_TRUE(closed);
  first.reset();
  second.reset();
  EXPECT_TRUE(servedSoon());
  // A silent client holds only its own slot: others are served meanwhile.
  UniqueFd holder(connectIdle(port));
  EXPECT_TRUE(servedSoon());
  // Releasing the holder leaves no silent connection behind when the test ends.
  holder.reset();
}

}  // namespace
}  // namespace orvex::zuza::browser
