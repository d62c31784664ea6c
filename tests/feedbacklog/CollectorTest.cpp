// The report collector as the demo and the end-to-end tests run it: its own certificate,
// a free port, one JSON line per deciphered report, 400 for a body that is no report.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "feedbacklog/FeedbackLog.h"

// Runs the collector program as a child process and checks what it answers and writes. The fixture
// starts it with port 0, waits for the port file and points SSL_CERT_FILE at the CA file under its
// certificate directory; the tests then send bodies over HTTPS and read reports.jsonl back. The
// fixture's files share one temporary directory, removed last. The certificate test needs no
// running server, so it spawns the program itself and waits for it to exit.
extern char** environ;

using nlohmann::json;

namespace {

struct Child {
  pid_t pid = -1;
  ~Child() {
    // The guard matters: kill() with -1 signals every process the user may signal, and with 0 the
    // whole process group.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Returns -1 when the spawn fails. args[0] must be a path, since posix_spawn does not search PATH;
// argv only borrows the strings, so args must outlive the call.
pid_t Spawn(const std::vector<std::string>& args, const fbtest::fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in order, so this must follow the open: stderr then joins stdout in `output`.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

class Collector : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fbtest::MakeTempDir("collector");
    profiler_.emplace(dir_ / "profiler", fbtest::ProfilerReport("Disk A", "S-1"));
    child_.pid = Spawn({REPORT_COLLECTOR, "--make-cert", (dir_ / "cert").string(), "--port", "0",
                        "--port-file", (dir_ / "port").string(), "--out",
                        (dir_ / "reports.jsonl").string(), "--key", key_},
                       dir_ / "collector.log");
    ASSERT_GT(child_.pid, 0);
    // The port file doubles as the ready signal; the log is shown if it does not appear in time.
    ASSERT_TRUE(testsupport::WaitFor([&] { return fbtest::fs::exists(dir_ / "port"); }))
        << fbtest::ReadFile(dir_ / "collector.log");
    port_ = std::stoi(fbtest::ReadFile(dir_ / "port"));
    certFile_.emplace("SSL_CERT_FILE", (dir_ / "cert" / "ca.pem").string());
  }
  void TearDown() override {
    child_.~Child();
    child_.pid = -1;
    // Also reached when an assertion in SetUp failed; resetting an empty optional does nothing.
    certFile_.reset();
    profiler_.reset();
    fbtest::fs::remove_all(dir_);
  }
  std::string endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/installer/log";
  }
  std::vector<json> Lines() const {
    std::vector<json> out;
    std::istringstream in(fbtest::ReadFile(dir_ / "reports.jsonl"));
    // A line that is not JSON makes parse throw, which fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  const std::string key_ = "collector test key";
  fbtest::fs::path dir_;
  std::optional<fbtest::FakeProfilerFirstOnPath> profiler_;
  std::optional<testsupport::ScopedEnv> certFile_;
  Child child_;
  int port_ = 0;
};

}  // namespace

TEST_F(Collector, RecordsEachDecipheredReport) {
  classQVFeedbackLog r(platform::Bundle("/nonexistent/None.app"));
  r.setReportEndpoint(endpoint());
  r.setReportKey(key_);
  const std::string first = "{\"UserActivityLog\":{\"Name\":\"Install-step1\",\"SN\":\"\xC3\xA9\"}}";
  const std::string second = "not json at all";
  r.FeedBackLog(first);
  r.FeedBackLog(second);

  // Read without waiting, so each line must be in the file by the time FeedBackLog returns.
  const std::vector<json> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["report"], json::parse(first));
  EXPECT_EQ(lines[0]["text"], first);
  EXPECT_EQ(lines[0]["content_type"], "text/plain");
  // Two hex digits per UTF-8 byte: `first` is 54 bytes, its é counting as two, so the header reads
  // "108".
  EXPECT_EQ(lines[0]["content_length"], std::to_string(2 * first.size()));
  const std::string received = lines[0]["received"];
  EXPECT_TRUE(fbtest::HasShape(received, "dddd-dd-ddTdd:dd:dd.dddZ")) << received;
  EXPECT_TRUE(lines[1]["report"].is_null());
  EXPECT_EQ(lines[1]["text"], second);
}

TEST_F(Collector, RejectsBodiesThatAreNotCapitalHex) {
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path((dir_ / "cert" / "ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  // In turn: empty, an odd digit count, lower case, a letter beyond F, and a space.
  for (const char* body : {"", "ABC", "abcd", "12G4", "41 42"}) {
    auto res = client.Post("/installer/log", body, "text/plain");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
  }
  auto ok = client.Post("/installer/log", fbtest::Hex(fbtest::Rc4("{}", key_)), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");
  const std::vector<json> lines = Lines();
  // One line for six posts: the five refused bodies left nothing in the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["report"], json::object());
  EXPECT_NE(fbtest::ReadFile(dir_ / "collector.log").find("rejected"), std::string::npos);
}

TEST(CollectorCertificate, PrintCaMakesTheFilesAndPrintsTheCaPath) {
  const fbtest::fs::path dir = fbtest::MakeTempDir("printca");
  const pid_t pid =
      Spawn({REPORT_COLLECTOR, "--make-cert", (dir / "c").string(), "--print-ca"}, dir / "out");
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fbtest::ReadFile(dir / "out"), (dir / "c" / "ca.pem").string() + "\n");
  EXPECT_EQ(fbtest::ReadFile(dir / "c" / "ca.pem").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // Masks out the owner's bits: mode 0600 gives none here, while 0640 would leave group read and
  // fail.
  EXPECT_EQ(fbtest::fs::status(dir / "c" / "server.key").permissions() &
                (fbtest::fs::perms::group_all | fbtest::fs::perms::others_all),
            fbtest::fs::perms::none);
  fbtest::fs::remove_all(dir);
}
