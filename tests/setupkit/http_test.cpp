// The HTTP request helper against real servers on 127.0.0.1: what arrives on the wire, what
// the log says, and what GetRequestReturn hands back. Each test runs in a fresh process
// (one ctest entry per test), so the library's process-wide request starts as at load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "setupkit.h"
#include "support/Certificates.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library logs through its own copy of the log, so its lines are read from stderr.
using testsupport::StderrCapture;

struct Seen {
  std::string method, path, body, contentType, contentLength;
};

// One HTTP or HTTPS server answering every GET and POST with a set reply, and keeping what
// each request carried.
class TestServer {
 public:
  explicit TestServer(
      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("Content-Length")});
      res.status = status_;
      res.set_content(reply_, "text/plain");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  void Reply(std::string text, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(text);
    status_ = status;
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::wstring Url(const std::string& scheme = "http") const {
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port_) + "/installer/log";
    return std::wstring(url.begin(), url.end());
  }
  bool ok() const { return port_ > 0; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string reply_ = "OK";
  int status_ = 200;
};

// A bare socket server for one exchange at a time: keeps the request's bytes exactly as they
// arrived (head and a Content-Length body) and answers "raw OK".
class RawServer {
 public:
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    close(fd_);
  }
  std::wstring Url() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/get";
    return std::wstring(url.begin(), url.end());
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; close(client)) {
      std::string data;
      char buffer[4096];
      for (;;) {
        const std::size_t head = data.find("\r\n\r\n");
        if (head != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < head) length = std::stoul(data.substr(at + 16));
          if (data.size() >= head + 4 + length) break;
        }
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_ = data;
      }
      const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nraw OK";
      send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

std::wstring Answer() {
  std::vector<wchar_t> out(64 * 1024, L'#');
  int32_t length = -1;
  if (!GetRequestReturn(out.data(), &length)) return L"(none)";
  EXPECT_EQ(out[static_cast<std::size_t>(length)], L'\0');
  return std::wstring(out.data(), static_cast<std::size_t>(length));
}

// Declared first: when the whole program runs in one process this still runs before any
// request is created.
TEST(HttpHelper, EverythingAnswersFalseBeforeTheFirstRequest) {
  wchar_t out[16];
  int32_t length = -1;
  EXPECT_FALSE(SetHttpPostKeyAndValue(L"a", L"1"));
  EXPECT_FALSE(SetHttpPostBody(L"body"));
  EXPECT_FALSE(SendHttpRequest(0));
  EXPECT_FALSE(SendHttpRequest(1));
  EXPECT_FALSE(GetRequestReturn(out, &length));
  EXPECT_FALSE(GetRequestReturnBounded(out, 16, &length));
  EXPECT_EQ(length, -1);
}

TEST(HttpHelper, FormFieldsGoInKeyOrderUnescaped) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"b", L"2"));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"a", L"1"));
  ASSERT_TRUE(SendHttpRequest(0));
  Seen seen = server.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/installer/log");
  EXPECT_EQ(seen.body, "a=1&b=2");
  EXPECT_EQ(seen.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.contentLength, "7");
  EXPECT_TRUE(log.hasLine("sync ret = OK"));
  EXPECT_EQ(Answer(), L"OK");

  // The same key twice is sent once with its second value; "&", "=" and spaces go in as
  // they are; a key that is a prefix of another comes first; the body is UTF-8.
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"k", L"first"));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"kk", L"x&y=z w"));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"k", L"cl\u00E9"));
  ASSERT_TRUE(SendHttpRequest(0));
  seen = server.Last();
  EXPECT_EQ(seen.body, "k=cl\xC3\xA9&kk=x&y=z w");
  EXPECT_EQ(seen.contentLength, std::to_string(seen.body.size()));
}

TEST(HttpHelper, PlainBodyFieldsWinAndTheBodyCarriesOver) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // No body ever set: empty, "text/plain", length 0.
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_EQ(server.Last().body, "");
  EXPECT_EQ(server.Last().contentType, "text/plain");
  EXPECT_EQ(server.Last().contentLength, "0");

  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostBody(L"45A01F645FC35B383552544B9BF5"));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_EQ(server.Last().body, "45A01F645FC35B383552544B9BF5");
  EXPECT_EQ(server.Last().contentType, "text/plain");
  EXPECT_EQ(server.Last().contentLength, "28");

  // Fields and a body: the fields are sent.
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostBody(L"plain"));
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"a", L"1"));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_EQ(server.Last().body, "a=1");
  EXPECT_EQ(server.Last().contentType, "application/x-www-form-urlencoded");

  // A new request that sets nothing sends the body of the earlier one again.
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_EQ(server.Last().body, "plain");
  EXPECT_EQ(server.Last().contentType, "text/plain");

  // A GET takes neither fields nor a body, and still carries the body left over. The test
  // server does not read GET bodies, so this one is read off the socket as it arrives.
  RawServer raw;
  ASSERT_TRUE(CreateHttpRequest(raw.Url().c_str(), 0, 10));
  EXPECT_FALSE(SetHttpPostKeyAndValue(L"a", L"1"));
  EXPECT_FALSE(SetHttpPostBody(L"other"));
  ASSERT_TRUE(SendHttpRequest(0));
  const std::string wire = raw.Received();
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "GET /get HTTP/1.1");
  EXPECT_NE(wire.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Length: 5\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "plain");
  EXPECT_EQ(Answer(), L"raw OK");
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpHelper, InvalidCallsKeepTheEarlierState) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  wchar_t out[8];
  int32_t length = -1;
  EXPECT_FALSE(GetRequestReturn(out, &length));  // nothing yet
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"a", L"1"));
  ASSERT_TRUE(SendHttpRequest(0));
  ASSERT_EQ(Answer(), L"OK");

  EXPECT_FALSE(CreateHttpRequest(server.Url().c_str(), 1, 0));
  EXPECT_FALSE(CreateHttpRequest(server.Url().c_str(), 1, -5));
  EXPECT_FALSE(CreateHttpRequest(server.Url().c_str(), 2, 10));
  EXPECT_FALSE(CreateHttpRequest(nullptr, 1, 10));
  EXPECT_FALSE(SendHttpRequest(2));
  EXPECT_EQ(Answer(), L"OK");  // the answer is still there
  EXPECT_TRUE(SetHttpPostKeyAndValue(L"b", L"2"));  // the request too, a POST still
  ASSERT_TRUE(SendHttpRequest(0));  // and it can be sent again, fields and all
  EXPECT_EQ(server.Last().body, "a=1&b=2");
  EXPECT_EQ(server.Requests().size(), 2u);

  // A URL that makes no request: the answer is cleared and there is no request any more.
  EXPECT_FALSE(CreateHttpRequest(L"not a url", 1, 10));
  EXPECT_FALSE(GetRequestReturn(out, &length));
  EXPECT_FALSE(SetHttpPostBody(L"x"));
  EXPECT_FALSE(SendHttpRequest(0));
  EXPECT_EQ(length, -1);
}

TEST(HttpHelper, AnswersThatAreNotTextOrAreEmpty) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  server.Reply("\xFF\xFEnot UTF-8");
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_EQ(Answer(), L"(none)");
  EXPECT_EQ(static_cast<int>(log.lineCount()), 0);  // dropped without a line

  server.Reply("");
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(log.hasLine("fail"));
  EXPECT_EQ(Answer(), L"(none)");

  // The status is not looked at: an error page is an answer like any other.
  server.Reply("gone \xC3\xA9t\xC3\xA9", 404);
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(log.hasLine("sync ret = gone \xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(Answer(), L"gone \u00E9t\u00E9");
}

TEST(HttpHelper, AsynchronousExchangeStoresTheAnswerAndDropsTheRequest) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  server.Reply("async answer");
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostBody(L"payload"));
  ASSERT_TRUE(SendHttpRequest(1));
  ASSERT_TRUE(testsupport::WaitFor([] { return Answer() == L"async answer"; }));
  EXPECT_TRUE(log.hasLine("async ret = async answer"));
  EXPECT_EQ(server.Last().body, "payload");
  // The completion dropped the request.
  EXPECT_FALSE(SetHttpPostBody(L"more"));
  EXPECT_FALSE(SendHttpRequest(0));
  EXPECT_EQ(Answer(), L"async answer");
}

// A port with nobody listening on it.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::wstring LocalUrl(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  return std::wstring(url.begin(), url.end());
}

TEST(HttpHelper, FailedAsynchronousExchangeLeavesNoAnswer) {
  StderrCapture log;
  ASSERT_TRUE(CreateHttpRequest(LocalUrl(ClosedPort()).c_str(), 1, 5));
  ASSERT_TRUE(SendHttpRequest(1));
  // The request is gone once the completion has run.
  ASSERT_TRUE(testsupport::WaitFor([] { return !SetHttpPostBody(L"x"); }));
  const std::vector<std::string> lines = log.linesSoFar();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("delivery error = Failed to connect to 127.0.0.1 port "),
            std::string::npos) << lines[0];
  EXPECT_TRUE(log.hasLine("fail"));
  EXPECT_EQ(Answer(), L"(none)");
}

TEST(HttpHelper, ServerThatNeverAnswersTimesOut) {
  // Connections complete in the listen queue, but nothing is ever read or answered.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  StderrCapture log;
  ASSERT_TRUE(CreateHttpRequest(LocalUrl(ntohs(addr.sin_port)).c_str(), 1, 1));
  EXPECT_TRUE(SetHttpPostBody(L"hello"));
  EXPECT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(log.hasLine("fail"));
  EXPECT_EQ(Answer(), L"(none)");
  close(fd);
}

// A 10 KiB answer: the bounded copy fills a 2048-element heap buffer (ASan would catch one
// element more) with 2047 characters and the NUL; the unbounded one needs the whole size.
TEST(HttpHelper, BoundedCopyNeverOverruns) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  std::string reply;
  for (int k = 0; k < 10 * 1024; ++k) reply += static_cast<char>('a' + k % 26);
  server.Reply(reply);
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  ASSERT_TRUE(SendHttpRequest(0));

  std::unique_ptr<wchar_t[]> small(new wchar_t[2048]);
  int32_t length = -1;
  ASSERT_TRUE(GetRequestReturnBounded(small.get(), 2048, &length));
  EXPECT_EQ(length, 2047);
  EXPECT_EQ(small[2047], L'\0');
  EXPECT_EQ(std::wstring(small.get()), std::wstring(reply.begin(), reply.begin() + 2047));

  std::unique_ptr<wchar_t[]> whole(new wchar_t[10 * 1024 + 1]);
  ASSERT_TRUE(GetRequestReturn(whole.get(), &length));
  EXPECT_EQ(length, 10 * 1024);
  EXPECT_EQ(std::wstring(whole.get()), std::wstring(reply.begin(), reply.end()));

  wchar_t one[1] = {L'#'};
  ASSERT_TRUE(GetRequestReturnBounded(one, 1, &length));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(one[0], L'\0');
  length = -1;
  EXPECT_FALSE(GetRequestReturnBounded(one, 0, &length));
  EXPECT_FALSE(GetRequestReturnBounded(nullptr, 16, &length));
  EXPECT_EQ(length, -1);
}

using testsupport::TestCertificates;

TEST(HttpHelper, HttpsTrustsTheCaNamedBySslCertFile) {
  TestCertificates certs;
  ASSERT_TRUE(certs.made());
  testsupport::ScopedEnv certFile("SSL_CERT_FILE", certs.File("ca.pem"));
  TestServer server(std::make_unique<httplib::SSLServer>(certs.File("server.pem").c_str(),
                                                        certs.File("server.key").c_str()));
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  server.Reply("secure OK");
  ASSERT_TRUE(CreateHttpRequest(server.Url("https").c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostBody(L"report"));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(log.hasLine("sync ret = secure OK"));
  EXPECT_EQ(server.Last().body, "report");
  EXPECT_EQ(Answer(), L"secure OK");
}

TEST(HttpHelper, HttpsRefusesAnUnknownCertificate) {
  TestCertificates certs;
  ASSERT_TRUE(certs.made());
  testsupport::ScopedEnv certFile("SSL_CERT_FILE", std::nullopt);
  TestServer server(std::make_unique<httplib::SSLServer>(certs.File("server.pem").c_str(),
                                                        certs.File("server.key").c_str()));
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  ASSERT_TRUE(CreateHttpRequest(server.Url("https").c_str(), 1, 10));
  EXPECT_TRUE(SetHttpPostBody(L"report"));
  ASSERT_TRUE(SendHttpRequest(0));
  // libcurl's reason comes first, on a line of its own.
  const std::vector<std::string> lines = log.linesSoFar();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("delivery error = SSL certificate problem: "), std::string::npos)
      << lines[0];
  EXPECT_TRUE(log.hasLine("fail"));
  EXPECT_TRUE(server.Requests().empty());  // nothing got through
  EXPECT_EQ(Answer(), L"(none)");
}

// The longest text that any log line carries.
std::size_t LongestLine(const std::vector<std::string>& lines) {
  std::size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, line.size());
  return longest;
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

std::wstring Wide(const std::string& utf8) {
  // Only ASCII and U+00E9 in these answers.
  std::wstring out;
  for (std::size_t k = 0; k < utf8.size(); ++k) {
    if (utf8[k] == '\xC3') {
      out += static_cast<wchar_t>(0xC0 | (utf8[++k] & 0x3F));
    } else {
      out += static_cast<wchar_t>(utf8[k]);
    }
  }
  return out;
}

// Answers are read whole up to 1 MiB; the log line shows at most 1 KiB of one, with its
// length. A longer answer ends the exchange as a failure: a line with the length read, then
// "fail", and no answer kept, not even the one from before.
TEST(HttpHelper, AnswersUpTo1MiBAreReadWholeLongerOnesFail) {
  const std::string e = "\xC3\xA9";  // U+00E9, two bytes
  const std::size_t mib = 1024 * 1024;
  struct Case {
    std::string reply;
    std::string logged;  // the text after "sync ret = "; empty: the exchange fails
  } cases[] = {
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {std::string(1025, 'x'), std::string(1024, 'x') + "\u2026 (1025 bytes)"},
      // The excerpt ends at a character boundary.
      {"a" + Repeat(e, 10000), "a" + Repeat(e, 511) + "\u2026 (20001 bytes)"},
      {Repeat("0123456789abcdef", mib / 16),
       Repeat("0123456789abcdef", 64) + "\u2026 (1048576 bytes)"},
      {Repeat("0123456789abcdef", mib / 16) + "!", ""},
  };
  TestServer server;
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    StderrCapture log;
    ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
    server.Reply("earlier");
    ASSERT_TRUE(SendHttpRequest(0));
    ASSERT_EQ(Answer(), L"earlier");
    server.Reply(c.reply);
    ASSERT_TRUE(SendHttpRequest(0));  // the same request again
    std::vector<wchar_t> out(mib + 1, L'#');
    int32_t length = -1;
    const bool got = GetRequestReturn(out.data(), &length);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.hasLine("sync ret = " + c.logged));
      EXPECT_EQ(log.lineCount(), 2u);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::wstring(out.data(), static_cast<std::size_t>(length)), Wide(c.reply));
    } else {
      EXPECT_TRUE(log.hasLine("answer too long = 1048577 bytes read, more than 1048576"));
      EXPECT_TRUE(log.hasLine("fail"));
      EXPECT_EQ(log.lineCount(), 3u);
      EXPECT_FALSE(got);
      EXPECT_EQ(length, -1);
    }
  }
}

// An answer that never ends (chunked, no length given) ends the exchange at the bound, as a
// failure, in both modes.
TEST(HttpHelper, EndlessAnswerFailsAtTheBound) {
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string block(4096, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  StderrCapture log;
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/installer/log";
  const auto tooLong = [&] {
    for (const std::string& line : log.linesSoFar())
      if (line.find("answer too long = ") != std::string::npos &&
          line.find(" bytes read, more than 1048576") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(CreateHttpRequest(url.c_str(), 1, 30));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(tooLong());
  EXPECT_TRUE(log.hasLine("fail"));
  EXPECT_EQ(Answer(), L"(none)");

  ASSERT_TRUE(CreateHttpRequest(url.c_str(), 1, 30));
  ASSERT_TRUE(SendHttpRequest(1));
  ASSERT_TRUE(testsupport::WaitFor([] { return !SetHttpPostBody(L"x"); }));
  EXPECT_EQ(log.lineCount(), 4u);
  EXPECT_EQ(Answer(), L"(none)");
  EXPECT_LT(LongestLine(log.linesSoFar()), 1200u);
  server.stop();
  serving.join();
}

// A service's answer is logged on one line, its control characters written out.
TEST(HttpHelper, AnswerWithLineBreaksStaysOnOneLogLine) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  server.Reply("<html>\r\n<h1>503</h1>\n\tdown\x1B[0m\x7F", 503);
  ASSERT_TRUE(CreateHttpRequest(server.Url().c_str(), 1, 10));
  ASSERT_TRUE(SendHttpRequest(0));
  EXPECT_TRUE(log.hasLine("sync ret = <html>\\r\\n<h1>503</h1>\\n\\tdown\\x1B[0m\\x7F"));
  EXPECT_EQ(log.lineCount(), 1u);
  EXPECT_EQ(Answer(), L"<html>\r\n<h1>503</h1>\n\tdown\x1B[0m\x7F");  // kept as it came
}

// A program that returns from main while its asynchronous exchange is connecting, waiting
// for the answer or completing, run many times against a server that answers after a
// varying pause: none of the runs may end in anything but its own exit status 0.
TEST(HttpHelper, ExitDuringAnAsynchronousExchangeNeverCrashes) {
  httplib::Server server;
  // One worker: the library's pool shares state between its workers in ways ThreadSanitizer
  // reports from inside the (uninstrumented) library; the runs themselves are what is tested.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  std::atomic<int> served{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    const int n = served++;
    std::this_thread::sleep_for(std::chrono::microseconds((n * 1597) % 6000));
    res.set_content(std::string(static_cast<std::size_t>(3000 + n % 5000), 'a'), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/installer/log";

  constexpr int kRuns = 360;
  constexpr int kAtOnce = 6;
  std::vector<std::string> failures;
  std::vector<pid_t> batch;
  auto reap = [&] {
    for (pid_t pid : batch) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures.push_back(WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                               : "status " + std::to_string(WEXITSTATUS(status)));
    }
    batch.clear();
  };
  for (int run = 0; run < kRuns; ++run) {
    const std::string pause = std::to_string((run * 733) % 8000);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(ASYNC_EXIT_HELPER, ASYNC_EXIT_HELPER, url.c_str(), pause.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    batch.push_back(pid);
    if (batch.size() == kAtOnce) reap();
  }
  reap();
  server.stop();
  serving.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns
                                << " runs failed, first: " << failures.front();
  EXPECT_GT(served.load(), 0);  // the exchanges did reach the server
}

}  // namespace
