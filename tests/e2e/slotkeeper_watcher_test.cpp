// slotkeeper's queue watcher: a change of the generation file reaches the
// host as plugin/panelInvalidated within a bound, however the file changes,
// and the watcher follows the file through deletion, replacement and its
// directory being made again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/json/value.h"
#include "tests/e2e/slotkeeper_fixture.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
using Q = slotkeeper::testing::TestQueue;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}


class SlotkeeperWatcherE2e : public SlotkeeperE2e {
 protected:
  std::unique_ptr<PluginHost> serving() {
    auto host = start();
    EXPECT_EQ(request(*host, R"({"id":1,"method":"plugin/activate"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true}})");
    return host;
  }
  // Nothing more arrives for a while: no change, no notification.
  void expectQuiet(PluginHost& host) { EXPECT_FALSE(host.readLine(300ms).has_value()); }
};

TEST_F(SlotkeeperWatcherE2e, WritesAttributesRenamesAndRecreationEachNotify) {
  auto host = serving();
  expectQuiet(*host);
  long long expected = 1;
  const auto changed = [&](const char* what) {
    const long long sequence = nextNotification(*host);
    EXPECT_GE(sequence, expected) << what;
    expected = sequence + 1;
    // A burst may be delivered in more than one wake-up; drain the rest.
    while (host->readLine(200ms)) {
      ++expected;
    }
  };
  append(generation(), "value=1\n");
  changed("append");
  { std::ofstream(generation(), std::ios::trunc) << "value=2\n"; }
  changed("rewrite");
  ASSERT_EQ(chmod(generation().c_str(), 0644), 0);
  changed("attribute change");
  Q::write(queue_.queue() / ".generation.tmp", "value=3\n");
  std::filesystem::rename(queue_.queue() / ".generation.tmp", generation());
  changed("replaced by rename");
  append(generation(), "value=4\n");  // the new file is followed
  changed("append after rename");
  std::filesystem::remove(generation());
  while (host->readLine(300ms)) {
    ++expected;  // the deletion itself may be reported
  }
  Q::write(generation(), "value=5\n");
  changed("made again");
  append(generation(), "value=6\n");
  changed("append after recreation");
  auto ending = host->finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
}

TEST_F(SlotkeeperWatcherE2e, DirectoryRemovedAndMadeAgainIsFollowed) {
  auto host = serving();
  std::filesystem::remove_all(queue_.queue());
  while (host->readLine(300ms)) {
  }
  std::this_thread::sleep_for(400ms);  // the watcher has noticed the loss
  std::filesystem::create_directories(queue_.requests());
  Q::write(generation(), "value=1\n");
  EXPECT_GE(nextNotification(*host), 1);
  while (host->readLine(300ms)) {
  }
  append(generation(), "value=2\n");
  EXPECT_GE(nextNotification(*host), 2);
  EXPECT_EQ(host->finish().status, 0);
}

TEST_F(SlotkeeperWatcherE2e, NotificationsAndAnswersNeverShareALine) {
  queue_.simple(1, "queued");
  auto host = serving();
  std::thread writer([this] {
    for (int i = 0; i < 200; ++i) {
      append(generation(), "value=" + std::to_string(i) + "\n");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 50; ++i) {
    host->send(R"({"id":)" + std::to_string(100 + i) + R"(,"method":"plugin/panelSnapshot"})" "\n");
  }
  writer.join();
  auto ending = host->finish();
  EXPECT_EQ(ending.status, 0);
  int answers = 0;
  long long lastSequence = 0;
  std::size_t from = 0;
  while (from < ending.rest.size()) {
    const std::size_t end = ending.rest.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    auto line = json::parse(std::string_view(ending.rest).substr(from, end - from));
    ASSERT_TRUE(line.has_value()) << ending.rest.substr(from, 200);
    if (line->find("id") != nullptr) {
      ++answers;
    } else {
      const long long sequence = std::stoll(line->find("params")->find("sequence")->numberText());
      EXPECT_EQ(sequence, lastSequence + 1);
      lastSequence = sequence;
    }
    from = end + 1;
  }
  EXPECT_EQ(answers, 50);
  EXPECT_GE(lastSequence, 1);
}

}  // namespace
}  // namespace orvex::e2e
