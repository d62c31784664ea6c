// The log's sinks: each receives every line exactly as it went to stderr, whole, from any
// thread, until it is removed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "support/LogCapture.h"

namespace {

// "YYYY-MM-DD hh:mm:ss.mmm " with digits where the pattern has 'd'.
bool HasTimeStamp(const std::string& line) {
  // The pattern is 24 characters long with its final space; shorter lines fail at once, and
  // whatever follows the stamp is not looked at.
  const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // At a 'd' any digit will do; elsewhere the character must match exactly, such as '-' at index
    // 4.
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

// The sink keeps a pointer to this object, so the object must stay alive until the sink is
// removed. The mutex covers calls from several threads.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      // Copies the characters into a string of its own, because a string_view does not keep them
      // alive after the call.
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
  // Taken before the later Log calls, so it holds just the one line to compare with.
  const std::string written = stderrText.raw();
  platform::RemoveLogSink(first);
  platform::Log("after the first went");
  platform::RemoveLogSink(second);
  platform::Log("after both went");

  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], written);
  EXPECT_TRUE(HasTimeStamp(a.lines[0])) << a.lines[0];
  EXPECT_NE(a.lines[0].find("[" + std::to_string(getpid()) + ":"), std::string::npos) << a.lines[0];
  // Cutting from the first "] " drops the time stamp and the ids, which change from run to run,
  // and leaves the message with its newline.
  EXPECT_EQ(a.lines[0].substr(a.lines[0].find("] ")), "] sink check = 7\n");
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
  // This line must not show up in a second lines() call, which has to return the same list as the
  // first.
  platform::Log("after the capture ended");
  EXPECT_EQ(capture.lines(), lines);
  std::set<std::string> distinct(lines.begin(), lines.end());
  // 8 threads times 200 lines make 1600. With as many distinct lines as lines in all, none was
  // lost, doubled or mixed with another.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(distinct.size(), lines.size());
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(distinct.count("thread " + std::to_string(t) + " line " + std::to_string(kLines - 1)), 1u);
}

}  // namespace
