// Delivery of the report: what arrives at an HTTPS service on 127.0.0.1, the log lines, the
// limits of the fixed buffers, the serial report queue and a service that does not answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "feedbacklog/ReportQueue.h"
#include "TestSupport.h"
#include "feedbacklog/FeedbackLog.h"

using nlohmann::json;
using platform::PlistValue;
using std::chrono::steady_clock;

namespace {

const std::string kKey = "Kq7#vM2!pZx4&tR9wL";

class Delivery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    profilerDir_ = new fbtest::fs::path(fbtest::MakeTempDir("profiler"));
    profiler_.emplace(*profilerDir_, fbtest::ProfilerReport("Disk A", "S-1"));
  }
  static void TearDownTestSuite() {
    profiler_.reset();
    fbtest::fs::remove_all(*profilerDir_);
    delete profilerDir_;
  }
  static fbtest::fs::path* profilerDir_;
  static std::optional<fbtest::FakeProfilerFirstOnPath> profiler_;
};
fbtest::fs::path* Delivery::profilerDir_ = nullptr;
std::optional<fbtest::FakeProfilerFirstOnPath> Delivery::profiler_;

classQVFeedbackLog RecordFor(const std::string& endpoint) {
  classQVFeedbackLog r(platform::Bundle("/nonexistent/None.app"));
  r.setReportEndpoint(endpoint);
  return r;
}

// A text of exactly `bytes` UTF-8 bytes, with characters outside ASCII in it.
std::string TextOfBytes(std::size_t bytes) {
  std::string s = "{\"x\":\"\xC3\xA9\xE2\x82\xAC";  // 10 bytes so far with the closing
  while (s.size() + 2 < bytes) s += 'a';
  s += "\"}";
  return s;
}

}  // namespace

TEST_F(Delivery, BodyIsCapitalHexRc4WithItsHeadersAndLogLines) {
  fbtest::ReportService service;
  classQVFeedbackLog r = RecordFor(service.endpoint());
  const std::string report =
      R"({"UserActivityInfo":{"GUID":"G","SN":"caf)" "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80" R"("}})";
  // The delivery's lines come from libsetupkit's own log, which reaches only stderr.
  fbtest::StderrCapture log;
  EXPECT_TRUE(r.FeedBackLog(report));
  EXPECT_TRUE(r.FeedBackLog(report));
  const std::string logText = log.raw();

  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string expected = fbtest::Hex(fbtest::Rc4(report, kKey));
  EXPECT_EQ(reqs[0].body, expected);
  EXPECT_EQ(reqs[0].body.size(), 2 * report.size());  // two digits per UTF-8 byte
  EXPECT_EQ(reqs[0].contentType, "text/plain");
  EXPECT_EQ(reqs[0].contentLength, std::to_string(expected.size()));
  EXPECT_EQ(reqs[1].body, reqs[0].body);  // no nonce: the same report gives the same body

  EXPECT_NE(logText.find("sUserLog: " + report + "\n"), std::string::npos);
  EXPECT_NE(logText.find("strCNTRC4Result: " + expected + "\n"), std::string::npos);
  EXPECT_NE(logText.find("sync ret = OK"), std::string::npos);
  EXPECT_EQ(logText.find(kKey), std::string::npos) << "the key must never be logged";
}

TEST_F(Delivery, ReferenceExampleGivesA1024DigitBody) {
  fbtest::ReportService service;
  classQVFeedbackLog r = RecordFor(service.endpoint());
  fbtest::SetExampleFields(r);
  r.FeedBackLog(r.ComposeReport("Install-step1", "17", "2", "1", "0"));
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), 1024u);
  EXPECT_EQ(reqs[0].contentLength, "1024");
}

TEST_F(Delivery, KeyAndEndpointSettingsAreUsed) {
  fbtest::ReportService service;
  classQVFeedbackLog r = RecordFor(service.endpoint());
  const std::string key = "another key \xC3\xA9";
  r.setReportKey(key);
  fbtest::LogCapture log;
  r.FeedBackLog("{\"a\":1}");
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, fbtest::Hex(fbtest::Rc4("{\"a\":1}", key)));
  EXPECT_EQ(log.raw().find(key), std::string::npos);
}

// The fixed buffers: a text that does not fit is refused with a log line, the largest that
// fits goes out whole.
TEST_F(Delivery, OverLongTextsAreRefusedAndNeverOverrun) {
  fbtest::ReportService service;
  struct Case {
    std::string report;
    std::string key;
    std::string endpointTail;  // appended to the path as a query
    bool sent;
    std::string logLine;
  };
  const std::string q = "?";
  const std::size_t endpointRoom = 255 - service.endpoint().size() - 1;
  const Case cases[] = {
      {TextOfBytes(1023), kKey, "", true, ""},
      {TextOfBytes(1024), kKey, "", false,
       "report not sent: report text is 1024 bytes, at most 1023 fit"},
      {TextOfBytes(1100), kKey, "", false,
       "report not sent: report text is 1100 bytes, at most 1023 fit"},
      {TextOfBytes(1 << 20), kKey, "", false,
       "report not sent: report text is 1048576 bytes, at most 1023 fit"},
      {"{}", std::string(255, 'k'), "", true, ""},
      {"{}", std::string(256, 'k'), "", false,
       "report not sent: report key longer than 255 characters"},
      {"{}", kKey, q + std::string(endpointRoom, 'e'), true, ""},
      {"{}", kKey, q + std::string(endpointRoom + 1, 'e'), false,
       "report not sent: report endpoint longer than 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine.empty() ? "fits: " + std::to_string(c.report.size()) : c.logLine);
    classQVFeedbackLog r = RecordFor(service.endpoint() + c.endpointTail);
    r.setReportKey(c.key);
    const std::size_t before = service.requests().size();
    fbtest::LogCapture log;
    EXPECT_TRUE(r.FeedBackLog(c.report));
    const std::string logText = log.raw();
    const auto reqs = service.requests();
    if (c.sent) {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().body, fbtest::Hex(fbtest::Rc4(c.report, c.key)));
    } else {
      EXPECT_EQ(reqs.size(), before);
      EXPECT_NE(logText.find(c.logLine), std::string::npos) << logText;
      EXPECT_EQ(logText.find("strCNTRC4Result"), std::string::npos);
      if (c.report.size() > 1023) {
        // Only its first 256 characters are logged: the 6 ASCII ones, the two of 2 and 3
        // bytes, then 248 more ASCII ones make 259 bytes.
        EXPECT_NE(logText.find("sUserLog: " + c.report.substr(0, 259) + "... (" +
                               std::to_string(c.report.size()) + " bytes)\n"),
                  std::string::npos);
        EXPECT_EQ(logText.find(c.report.substr(0, 260)), std::string::npos);
      }
    }
  }
}

TEST_F(Delivery, LongAnswerIsCutNotOverrun) {
  fbtest::ReportService service(std::string(5000, 'Z'));
  classQVFeedbackLog r = RecordFor(service.endpoint());
  // The delivery's lines come from libsetupkit's own log, which reaches only stderr.
  fbtest::StderrCapture log;
  EXPECT_TRUE(r.FeedBackLog("{\"a\":1}"));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_NE(log.raw().find("sync ret = ZZZZ"), std::string::npos);
}

// An answer past the library's 1 MiB bound fails the exchange, yet the report was delivered
// and the task goes on as before; a service whose certificate is not trusted gets nothing,
// and libcurl's reason is logged before "fail".
TEST_F(Delivery, FailedExchangesSayWhy) {
  {
    fbtest::ReportService service(std::string(1024 * 1024 + 1, 'Z'));
    classQVFeedbackLog r = RecordFor(service.endpoint());
    fbtest::StderrCapture log;  // libsetupkit's lines reach only stderr
    EXPECT_TRUE(r.FeedBackLog("{\"a\":1}"));
    EXPECT_EQ(service.requests().size(), 1u);
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "answer too long = 1048577 bytes read, more than 1048576");
    EXPECT_EQ(lines.back(), "fail");
  }
  fbtest::ReportService service;
  classQVFeedbackLog r = RecordFor(service.endpoint());
  fbtest::StderrCapture log;  // libsetupkit's lines reach only stderr
  {
    // The system's CAs: none of them signed the test service's certificate.
    testsupport::ScopedEnv systemCAs("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_TRUE(r.FeedBackLog("{\"a\":1}"));
  }
  EXPECT_TRUE(service.requests().empty());
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("delivery error = SSL certificate problem: ", 0), 0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "fail");
}

// Fifty reports requested at once go out one at a time, in the order requested.
TEST_F(Delivery, BurstThroughTheReportQueueIsSerialAndInOrder) {
  fbtest::ReportService service("OK", std::chrono::milliseconds(5));
  classQVFeedbackLog r = RecordFor(service.endpoint());
  platform::SerialQueue queue;
  const auto start = steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    feedbacklog::QueueReport(queue, "burst-" + std::to_string(i), [&r] {
      feedbacklog::ReportInputs in;
      in.record = &r;
      in.guid = "B0B0B0B0-0000-4000-8000-000000000000";
      in.pid = "17";
      in.vid = "2";
      in.lid = std::nullopt;
      in.oem = "0";
      return in;
    });
  }
  // Queueing returned before the reports went out.
  EXPECT_LT(service.requests().size(), 50u);
  ASSERT_TRUE(queue.waitUntilIdle(start + std::chrono::seconds(120)));
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    const json doc = json::parse(fbtest::Rc4(fbtest::Unhex(reqs[i].body), kKey));
    EXPECT_EQ(doc["UserActivityLog"]["Name"], "burst-" + std::to_string(i));
    EXPECT_TRUE(doc["UserActivityLog"]["TargetLID"].is_null());
  }
  EXPECT_EQ(service.maxInFlight(), 1);
}

// The queue's wait returns only once every report queued before it has arrived.
TEST_F(Delivery, WaitingForTheQueueCoversEveryQueuedReport) {
  fbtest::ReportService service("OK", std::chrono::milliseconds(200));
  classQVFeedbackLog r = RecordFor(service.endpoint());
  platform::SerialQueue queue;
  for (const char* tag : {"Install-step1", "Install-step2", "Install-step999"}) {
    feedbacklog::QueueReport(queue, tag, [&r] {
      feedbacklog::ReportInputs in;
      in.record = &r;
      in.guid = "G";
      return in;
    });
  }
  ASSERT_TRUE(queue.waitUntilIdle(steady_clock::now() + std::chrono::seconds(12)));
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(fbtest::Rc4(fbtest::Unhex(reqs[2].body), kKey))["UserActivityLog"]["Name"],
            "Install-step999");
}

// A service that accepts the connection and never answers: each task ends with "fail" after
// the request time-out.
TEST_F(Delivery, SilentServiceEndsEachTaskAfterTheTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/installer/log";

  classQVFeedbackLog r = RecordFor(endpoint);
  r.setRequestTimeout(1);
  platform::SerialQueue queue;
  // The delivery's lines come from libsetupkit's own log, which reaches only stderr.
  fbtest::StderrCapture log;
  const auto start = steady_clock::now();
  for (const char* tag : {"Install-step1", "Install-step2"}) {
    feedbacklog::QueueReport(queue, tag, [&r] {
      feedbacklog::ReportInputs in;
      in.record = &r;
      in.guid = "G";
      return in;
    });
  }
  EXPECT_FALSE(queue.waitUntilIdle(start + std::chrono::milliseconds(500)));  // still waiting
  ASSERT_TRUE(queue.waitUntilIdle(start + std::chrono::seconds(9)));
  const auto elapsed = steady_clock::now() - start;
  ::close(listener);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));  // two time-outs of one second
  const std::string text = log.raw();
  std::size_t fails = 0;
  for (std::size_t at = text.find("] fail\n"); at != std::string::npos;
       at = text.find("] fail\n", at + 1))
    ++fails;
  EXPECT_EQ(fails, 2u) << text;
}

// The installer settings' overrides are taken only in their documented form; another value is
// refused with a log line saying why (never the value itself), and the setting in force stays.
TEST_F(Delivery, ReportOverridesAreTakenOnlyInTheirForm) {
  // The record starts on `inForce`; an endpoint that is taken points at `other`.
  fbtest::ReportService inForce, other;
  const std::string endpoint = other.endpoint();
  const std::string host = endpoint.substr(8, endpoint.find('/', 8) - 8);
  const std::string fullLength = endpoint + "?" + std::string(255 - endpoint.size() - 1, 'e');
  using Value = std::optional<PlistValue>;
  struct Case {
    Value value;
    bool taken;
    std::string why;  // the refusal's reason
  };
  const Case endpoints[] = {
      {std::nullopt, false, ""},  // no setting: nothing said, nothing changed
      {PlistValue::String(endpoint), true, ""},
      {PlistValue::String(fullLength), true, ""},
      {PlistValue::String("HTTPS://" + host + "/installer/log"), true, ""},
      {PlistValue::String("http://" + host + "/installer/log"), false, "not an https URL"},
      {PlistValue::String(""), false, "not an https URL"},
      {PlistValue::String("ftp://" + host + "/installer/log"), false, "not an https URL"},
      {PlistValue::String("https://"), false, "not an https URL (no host)"},
      {PlistValue::String("https:///installer/log"), false, "not an https URL (no host)"},
      {PlistValue::String("https://user@:443/installer/log"), false,
       "not an https URL (no host)"},
      {PlistValue::String(endpoint + "?a b"), false,
       "not an https URL (a character that a URL cannot hold)"},
      {PlistValue::String("https://r\xC3\xA9ports.example/installer/log"), false,
       "not an https URL (a character that a URL cannot hold)"},
      {PlistValue::String(fullLength + "e"), false, "longer than 255 characters"},
      {PlistValue::Integer(443), false, "not text"},
  };
  for (const Case& c : endpoints) {
    SCOPED_TRACE(c.value ? ToXmlPropertyList(*c.value) : "no value");
    classQVFeedbackLog r = RecordFor(inForce.endpoint());
    fbtest::LogCapture log;
    EXPECT_EQ(r.overrideReportEndpoint(c.value), c.taken);
    const std::size_t beforeInForce = inForce.requests().size();
    const std::size_t beforeOther = other.requests().size();
    r.FeedBackLog("{\"a\":1}");
    const std::string logText = log.raw();
    EXPECT_EQ(inForce.requests().size(), beforeInForce + (c.taken ? 0 : 1)) << logText;
    EXPECT_EQ(other.requests().size(), beforeOther + (c.taken ? 1 : 0)) << logText;
    const std::string line = "Report Endpoint refused: " + c.why +
                             "; the build's default report endpoint stands";
    EXPECT_EQ(logText.find(line) != std::string::npos, !c.taken && c.value) << logText;
  }
  fbtest::ReportService& service = inForce;
  const std::string inForceEndpoint = inForce.endpoint();

  const Case keys[] = {
      {std::nullopt, false, ""},
      {PlistValue::String("k"), true, ""},
      {PlistValue::String(std::string(255, 'k')), true, ""},
      {PlistValue::String(" ~!#\t"), true, ""},
      {PlistValue::String(""), false, "empty"},
      {PlistValue::String("cl\xC3\xA9-secret"), false, "not ASCII text"},
      {PlistValue::String(std::string("nul\0inside", 10)), false, "not ASCII text"},
      {PlistValue::String(std::string(256, 'k')), false, "longer than 255 characters"},
      {PlistValue::Boolean(true), false, "not text"},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.value ? ToXmlPropertyList(*c.value) : "no value");
    classQVFeedbackLog r = RecordFor(inForceEndpoint);
    fbtest::LogCapture log;
    EXPECT_EQ(r.overrideReportKey(c.value), c.taken);
    const std::size_t before = service.requests().size();
    r.FeedBackLog("{\"a\":1}");
    const std::string logText = log.raw();
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    // A refused key leaves the build's default in force.
    const std::string key = c.taken ? *c.value->stringValue() : kKey;
    EXPECT_EQ(reqs.back().body, fbtest::Hex(fbtest::Rc4("{\"a\":1}", key)));
    const std::string line =
        "Report Key refused: " + c.why + "; the build's default report key stands";
    EXPECT_EQ(logText.find(line) != std::string::npos, !c.taken && c.value) << logText;
    if (!c.taken && c.value && c.value->stringValue() && c.value->stringValue()->size() > 8) {
      EXPECT_EQ(logText.find(*c.value->stringValue()), std::string::npos);
    }
  }
}
