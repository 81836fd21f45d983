// The request builder's exact bytes (the daemon refuses a request without
// its version members) and the piped child as the benches use it: lines cut
// at their line feeds however the reads fall, bulk counting across reads,
// and the exit status once the input ends.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/daemon_line.h"
#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

TEST(RequestLine, CarriesTheVersionBeforeTheGivenMembers) {
  EXPECT_EQ(requestLine(7, "status.get"),
            R"({"jsonrpc":"2.0","id":7,"method":"status.get","params":{"protocol_major":1,"protocol_minor":1}})"
            "\n");
  EXPECT_EQ(requestLine(8, "events.list", R"("after_cursor":0)"),
            R"({"jsonrpc":"2.0","id":8,"method":"events.list","params":{"protocol_major":1,"protocol_minor":1,)"
            R"("after_cursor":0}})"
            "\n");
  EXPECT_EQ(numberedId(1001), "00000000-0000-4000-8000-000000001001");
}

TEST(DaemonLine, ReadsAnswersAndNotificationsLeniently) {
  Line answer{R"({"id":12,"error":{"data":{"error_code":"not_found"}}})", {}};
  answer.value = *json::parse(answer.text);
  EXPECT_TRUE(answer.isResponse());
  EXPECT_EQ(answer.id(), 12u);
  EXPECT_EQ(answer.errorCode(), "not_found");
  EXPECT_EQ(answer.method(), "");

  Line push{R"({"method":"events/push","params":{"n":3,"ok":true,"list":[{"k":"a"},{"k":"b"}]}})", {}};
  push.value = *json::parse(push.text);
  EXPECT_FALSE(push.isResponse());
  EXPECT_EQ(push.id(), 0u);
  EXPECT_EQ(push.method(), "events/push");
  EXPECT_EQ(numberOf(push.params(), "n"), "3");
  EXPECT_EQ(textOf(push.params(), "n"), "") << "a number is not text";
  EXPECT_TRUE(flagOf(push.params(), "ok"));
  EXPECT_NE(withField(arrayOf(push.params(), "list"), "k", "b"), nullptr);
  EXPECT_EQ(withField(arrayOf(push.params(), "missing"), "k", "b"), nullptr);
}

TEST(PipedChild, CutsLinesAtTheirLineFeedsAndEndsWithTheInput) {
  PipedChild cat({.argv = {"/bin/cat"}});
  ASSERT_TRUE(cat.started()) << cat.startError();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(cat.send("one\ntw"));
  auto first = cat.nextLine(deadline);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "one");
  ASSERT_TRUE(cat.send("o\n\nthree\n"));
  EXPECT_EQ(cat.nextLine(deadline)->text, "two") << "a line split across writes is whole";
  EXPECT_EQ(cat.nextLine(deadline)->text, "");
  EXPECT_EQ(cat.nextLine(deadline)->text, "three");
  EXPECT_FALSE(cat.nextLine(Clock::now() + std::chrono::milliseconds(50))) << "nothing more was written";
  EXPECT_EQ(cat.finish(), 0);
  EXPECT_FALSE(cat.send("late\n")) << "the child is gone";
}

TEST(PipedChild, CountsLinesInBulkAcrossReads) {
  PipedChild cat({.argv = {"/bin/cat"}});
  ASSERT_TRUE(cat.started()) << cat.startError();
  std::string batch;
  for (int i = 0; i < 20'000; ++i) batch += "line " + std::to_string(i) + "\n";
  // More than the pipes hold: one thread writes while this one reads.
  bool written = false;
  std::thread writer([&] { written = cat.send(batch); });
  const bool read = cat.readLines(20'000);
  writer.join();
  ASSERT_TRUE(written && read);
  EXPECT_EQ(cat.bulkText(), batch);
  cat.closeInput();
  EXPECT_FALSE(cat.readLines(1)) << "the output has ended";
}

TEST(PipedChild, ReportsAProgramThatCannotStart) {
  PipedChild missing({.argv = {"/nonexistent/program"}});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.startError().find("/nonexistent/program"), std::string::npos) << missing.startError();
}

}  // namespace
}  // namespace orvex::e2e
