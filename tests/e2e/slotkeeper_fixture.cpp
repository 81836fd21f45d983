/*
 * Starts the slotkeeper binary under a PluginHost with ORVEX_BUILDPOOL_ROOT set to the fixture's
 * TestQueue root, so every plug-in a test starts reads the queue that test filled. run writes all
 * input at once and collects the whole ending. request and nextNotification instead work line by
 * line on a host kept open: request skips plugin/panelInvalidated lines, while nextNotification
 * expects one and returns its sequence number.
 */
#include "tests/e2e/slotkeeper_fixture.h"

#include "common/json/value.h"

namespace orvex::e2e {

std::unique_ptr<PluginHost> SlotkeeperE2e::start(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{kSlotkeeper};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<PluginHost>(argv, std::vector<std::string>{
                                                "ORVEX_BUILDPOOL_ROOT=" + queue_.root().string()});
}

PluginHost::Ending SlotkeeperE2e::run(const std::vector<std::string>& arguments, const std::string& input) {
  auto host = start(arguments);
  host->send(input);
  return host->finish();
}

std::string SlotkeeperE2e::request(PluginHost& host, const std::string& line) {
  EXPECT_TRUE(host.send(line + "\n"));
  // Notifications may come first; the answer is the next line that is not one.
  for (;;) {
    auto out = host.readLine(kAnswerBound);
    // No line arrived within kAnswerBound, or the output ended: the empty string makes the
    // caller's comparison fail instead of blocking.
    if (!out) return "";
    if (out->find("plugin/panelInvalidated") == std::string::npos) return *out;
  }
}

long long SlotkeeperE2e::nextNotification(PluginHost& host, std::chrono::milliseconds bound) {
  auto line = host.readLine(bound);
  if (!line) return -1;
  auto parsed = json::parse(*line);
  if (!parsed) return -1;
  const json::Value* method = parsed->find("method");
  const json::Value* params = parsed->find("params");
  if (method == nullptr || *method != json::Value::string("plugin/panelInvalidated") || params == nullptr ||
      params->find("sequence") == nullptr) {
    ADD_FAILURE() << "not a notification: " << *line;
    return -1;
  }
  EXPECT_EQ(*params->find("panel"), json::Value::string("slotkeeper"));
  EXPECT_EQ(*params->find("topic"), json::Value::string("builds.changed"));
  // The sequence is read from its number text as written; the -1 of the other exits is below any
  // sequence the tests expect, which starts at 1.
  return std::stoll(params->find("sequence")->numberText());
}

double SlotkeeperE2e::nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace orvex::e2e
