// The log's sinks: each receives every line exactly as it went to stderr, whole, from any
// thread, until it is removed.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "support/LogCapture.h"

namespace {

struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
  }
};

TEST(LogSink, ReceivesTheLineAsItWentToStderr) {
  Collected a, b;
  const std::uint64_t first = platform::AddLogSink(a.sink());
  const std::uint64_t second = platform::AddLogSink(b.sink());
  testsupport::StderrCapture stderrText;
  platform::Log("sink %@ = %d", "check", 7);
  const std::string written = stderrText.raw();
  platform::RemoveLogSink(first);
  platform::Log("after the first went");
  platform::RemoveLogSink(second);
  platform::Log("after both went");

  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], written);
  EXPECT_TRUE(std::regex_match(
      a.lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+:\d+\] sink check = 7\n)")))
      << a.lines[0];
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[0], written);
  EXPECT_NE(b.lines[1].find("] after the first went\n"), std::string::npos) << b.lines[1];
}

TEST(LogSink, LinesFromManyThreadsArriveWholeAndOnce) {
  constexpr int kThreads = 8, kLines = 200;
  testsupport::LogCapture capture;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) platform::Log("thread %d line %d", t, i);
      });
    for (auto& thread : threads) thread.join();
  }
  const std::vector<std::string> lines = capture.lines();
  platform::Log("after the capture ended");
  EXPECT_EQ(capture.lines(), lines);
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(distinct.size(), lines.size());
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(distinct.count("thread " + std::to_string(t) + " line " + std::to_string(kLines - 1)), 1u);
}

}  // namespace
