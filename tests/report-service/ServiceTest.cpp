// The report service as a maker runs it: the real program over loopback HTTPS with its own
// certificate, a store in the test's folder, the wizard's own reports through the activity
// log, hostile bodies, the funnel, the token rules and a store that cannot take a write; the
// same on a PostgreSQL server of the test's own, one stopped mid-run, and two instances on one
// database.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "PgServer.h"
#include "Report.h"
#include "TestSupport.h"
#include "feedbacklog/FeedbackLog.h"

// The Service tests start the real service binary as a child process, talk to it over HTTPS, and
// then check its SQLite store, JSON answers, dashboard page or log. SetUp writes the key and token
// files, Start spawns the process and learns its port from a file, and Send, Get and Client build
// on that port and certificate. Query reads the store through its own read-only connection, even
// while the service runs. A Service test therefore has to call Start before any request. The two
// Funnel tests need no process: they pass hand-made rows to ComputeFunnel.
extern char** environ;

using nlohmann::json;

namespace {

// Owns one process id. The destructor stops the process, so a test that leaves early through an
// ASSERT does not leave a service running.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    // The guard matters: -1 means no child, and kill(-1, ...) would signal every process this user
    // may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting reaps the child and blocks until it has exited, so a caller may then edit the
      // store or start a second service on the same files.
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Makes a second stop() do nothing. TearDown calls it and the destructor calls it again,
      // when the old id may belong to another process.
      pid = -1;
    }
  }
};

// Starts args[0], which must be a path because posix_spawn does not search PATH, with stdout and
// stderr going to one file. Gives -1 on failure, the value Child reads as no process.
pid_t Spawn(const std::vector<std::string>& args, const fbtest::fs::path& output) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call. The cast only satisfies the
  // char* const[] parameter.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the log at each start, so after a restart the log holds the latest run only.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order they were added, so descriptor 2 copies 1 after it has become
  // the log. Both then share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, and pid is not dependable after a failure, so rc
  // decides.
  return rc == 0 ? pid : -1;
}

// The report text as the wizard writes it, for one installation's step.
std::string ReportText(const std::string& guid, const std::string& step,
                       const std::string& build = "1234", const std::string& os = "10.13.6") {
  // The arguments go in unescaped, so they must not hold a double quote or a backslash. The single
  // quotes and angle brackets of the dashboard test are plain characters in JSON.
  return "{\"UserActivityInfo\":{\"GUID\":\"" + guid +
         "\",\"MachineID\":\"RFFFFFFFFFFF\",\"APType\":0,\"SN\":\"\",\"ProductID\":0,"
         "\"Version\":0,\"LanguageID\":0,\"OEMCode\":0,\"OS_Name\":\"Mac OS X\",\"OS_Version\":\"" +
         os +
         "\",\"OS_TypeId\":1,\"OSBit\":1,\"Email\":\"\",\"Description\":\"Mac\",\"ProductBuild\":\"" +
         build +
         "\",\"CheckUpdateEdition\":\"1\",\"PackageLanguageID\":1},\"UserActivityLog\":{\"GUID\":\"" +
         guid + "\",\"APType\":0,\"Name\":\"" + step +
         "\",\"Description\":\"Mac\",\"TargetPID\":17,\"TargetVID\":2,\"TargetLID\":1,"
         "\"TargetOEM\":0}}";
}

int64_t NowMsForPartition() {
  return static_cast<int64_t>(::time(nullptr)) * 1000;
}

// The rows of a query on the service's store, each column as text or "NULL".
std::vector<std::vector<std::string>> Query(const fbtest::fs::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed;
    // closing a null one is harmless.
    sqlite3_close(h);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  // The service may be writing at this moment, so a locked store is waited for up to 10 seconds
  // instead of ending the query at once.
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  // After a failed prepare s is null: the loop is skipped, finalizing null does nothing, and the
  // EXPECT above has already recorded the error.
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    // Numbers come back as text, which is why the tests compare with "17" or "1". A NULL column
    // has a null text pointer, which std::string cannot be built from, so it gets its own word.
    for (int i = 0; i < sqlite3_column_count(s); ++i)
      row.push_back(sqlite3_column_type(s, i) == SQLITE_NULL
                        ? "NULL"
                        : reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
    rows.push_back(row);
  }
  // The statement goes first, since sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

// A TLS connection of the test's own, to write a request at its own pace.
class SlowSender {
 public:
  SlowSender(int port, const fbtest::fs::path& ca) {
    ::signal(SIGPIPE, SIG_IGN);  // a write after the service closed fails instead of ending us
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~SlowSender() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  void send(const std::string& bytes) {
    if (!bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // Writes `bytes` one every 100 ms until the service answers or closes (at most 20 s), then
  // reads its answer whole.
  std::string trickleAndRead(const std::string& bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 0) {
        // Readable: the answer, the close, or only a session ticket after the handshake.
        SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        char c;
        const int n = SSL_peek(ssl_, &c, 1);
        const bool onlyTicket = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
        ::fcntl(fd_, F_SETFL, 0);
        if (!onlyTicket) break;
      }
      if (i < bytes.size()) send(bytes.substr(i, 1));
    }
    std::string answer;
    char buf[4096];
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    return answer;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

class Service : public testing::Test {
 protected:
  void SetUp() override {
    if (kind_ == "postgresql") {
      std::string why;
      pg_ = pgtest::Server::Shared(why);
      if (!pg_) GTEST_SKIP() << why;
      storeSpec_ = pg_->newDatabase();
    }
    dir_ = fbtest::MakeTempDir("service");
    if (storeSpec_.empty()) storeSpec_ = "sqlite:" + db().string();
    fbtest::WriteFile(dir_ / "report.key", key_ + "\n");
    fbtest::WriteFile(dir_ / "token", token_ + "\n");
  }
  void TearDown() override {
    child_.stop();
    certFile_.reset();
    fbtest::fs::remove_all(dir_);
  }
  void Start(bool withToken = true, const std::vector<std::string>& more = {}) {
    std::error_code ec;
    fbtest::fs::remove(dir_ / "port", ec);
    std::vector<std::string> args = {REPORT_SERVICE,
                                     "--make-cert", (dir_ / "cert").string(),
                                     "--listen", "127.0.0.1:0",
                                     "--port-file", (dir_ / "port").string(),
                                     "--store", storeSpec_,
                                     "--key-file", (dir_ / "report.key").string()};
    if (withToken) args.insert(args.end(), {"--dashboard-token-file", (dir_ / "token").string()});
    args.insert(args.end(), more.begin(), more.end());
    child_.pid = Spawn(args, dir_ / "service.log");
    ASSERT_GT(child_.pid, 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return fbtest::fs::exists(dir_ / "port"); }))
        << fbtest::ReadFile(dir_ / "service.log");
    port_ = std::stoi(fbtest::ReadFile(dir_ / "port"));
    certFile_.emplace("SSL_CERT_FILE", (dir_ / "cert" / "ca.pem").string());
#if defined(__SANITIZE_THREAD__)
    // Debian's HTTP library is compiled without TSan. It builds its request parser's
    // function-local statics on first use; a worker that uses them after another built them,
    // through the compiler's inlined guard check that TSan cannot see, is reported as a race
    // when the first requests arrive at once. One request first, and time for its worker to
    // go back to the pool (whose lock TSan sees), gives every later worker that order.
    Client()->Get("/");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
  }
  fbtest::fs::path db() const { return dir_ / "reports.sqlite"; }
  fbtest::fs::path ca() const { return dir_ / "cert" / "ca.pem"; }
  std::vector<json> Lines(const fbtest::fs::path& file) const {
    std::vector<json> out;
    std::istringstream in(fbtest::ReadFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // A query on the service's store, whichever it is.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    if (kind_ == "postgresql") return pgtest::Server::query(storeSpec_, sql);
    return ::Query(db(), sql);
  }
  bool Exec(const std::string& sql) const {
    if (kind_ == "postgresql") return pgtest::Server::exec(storeSpec_, sql);
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db().c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
  }
  std::string endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/installer/log";
  }
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path((dir_ / certDir_ / "ca.pem").c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(60, 0);
    return client;
  }
  int Send(const std::string& text) {
    auto client = Client();
    auto res = client->Post("/installer/log", fbtest::Hex(fbtest::Rc4(text, key_)), "text/plain");
    return res ? res->status : -1;
  }
  json Get(const std::string& path, const std::string& bearer) {
    auto client = Client();
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    auto res = client->Get(path.c_str(), headers);
    if (!res) return json{{"status", -1}};
    return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }

  std::string kind_ = "sqlite";
  std::string certDir_ = "cert";
  std::string storeSpec_;
  pgtest::Server* pg_ = nullptr;
  const std::string key_ = "service test key";
  // Holds only letters, digits and hyphens, so the sign-in test can put it into a form body
  // without URL encoding.
  const std::string token_ = "dashboard-secret-7f3a";
  fbtest::fs::path dir_;
  std::optional<testsupport::ScopedEnv> certFile_;
  Child child_;
  int port_ = 0;
};

// The tests that hold for both stores.
class EachStore : public Service, public testing::WithParamInterface<const char*> {
 protected:
  EachStore() { kind_ = GetParam(); }
};

class Postgres : public Service {
 protected:
  Postgres() { kind_ = "postgresql"; }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Store, EachStore, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<const char*>& i) { return i.param; });

TEST_P(EachStore, StoresTheWizardsReportsWithTheirFieldsAsColumns) {
  Start();
  classQVFeedbackLog r(platform::Bundle("/nonexistent/None.app"));
  r.setReportEndpoint(endpoint());
  r.setReportKey(key_);
  fbtest::SetExampleFields(r);
  const std::string composed = r.ComposeReport("Install-step1", "17", "2", "1", "0");
  r.FeedBackLog(composed);
  r.FeedBackLog(composed);  // the same report twice is two reports
  // A missing setting: the wizard writes (null), bare or between quotes.
  std::string withNulls = ReportText(fbtest::kExampleGuid, "Install-step2");
  withNulls.replace(withNulls.find("\"TargetPID\":17"), 14, "\"TargetPID\":(null)");
  withNulls.replace(withNulls.find("\"ProductBuild\":\"1234\""), 21, "\"ProductBuild\":\"(null)\"");
  ASSERT_EQ(Send(withNulls), 200);

  const auto rows = Query(
                          "SELECT sender, text, guid, machine_id, step, product_build, os_version,"
                          " pid, vid, lid, oem, package_language, check_update_edition,"
                          " CASE WHEN received_ms > 0 THEN 1 ELSE 0 END FROM reports ORDER BY id");
  ASSERT_EQ(rows.size(), 3u) << fbtest::ReadFile(dir_ / "service.log");
  const std::vector<std::string> example = {
      "127.0.0.1", composed, fbtest::kExampleGuid, "RFFFFFFFFFFF", "Install-step1", "1234",
      "10.13.6",   "17",     "2",                  "1",            "0",             "1",
      "1",         "1"};
  EXPECT_EQ(rows[0], example);
  EXPECT_EQ(rows[1], example);
  EXPECT_EQ(rows[2][1], withNulls);  // the text kept whole
  EXPECT_EQ(rows[2][4], "Install-step2");
  EXPECT_EQ(rows[2][5], "NULL");
  EXPECT_EQ(rows[2][7], "NULL");
  EXPECT_EQ(rows[2][8], "2");
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            (std::vector<std::vector<std::string>>{{"2"}}));

  const json listed = Get(std::string("/api/reports?guid=") + fbtest::kExampleGuid, token_);
  ASSERT_EQ(listed["status"], 200);
  ASSERT_EQ(listed["body"].size(), 3u);
  EXPECT_EQ(listed["body"][0]["step"], "Install-step1");
  EXPECT_EQ(listed["body"][2]["product_build"], nullptr);
  EXPECT_EQ(listed["body"][2]["text"], withNulls);
}

TEST_P(EachStore, RefusesHostileBodiesCountsThemAndKeepsAnswering) {
  Start();
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "not_hex"},
      {"odd length", "ABC", "not_hex"},
      {"small letters", "7b7d", "not_hex"},
      {"not hex", "41 42", "not_hex"},
      {"bad JSON", fbtest::Hex(fbtest::Rc4("{\"UserActivityLog\":", key_)), "not_json"},
      {"wrong key", fbtest::Hex(fbtest::Rc4(ReportText("G", "Install-step1"), "other")),
       "not_utf8"},
      {"not UTF-8", fbtest::Hex(fbtest::Rc4("{\"UserActivityLog\":\"\xC3\x28\"}", key_)),
       "not_utf8"},
      {"a NUL inside", fbtest::Hex(fbtest::Rc4(std::string("{}\0{}", 5), key_)), "not_utf8"},
      {"not the report's shape", fbtest::Hex(fbtest::Rc4("{\"UserActivityLog\":{}}", key_)),
       "not_report"},
      {"a JSON array", fbtest::Hex(fbtest::Rc4("[1,2]", key_)), "not_report"},
      {"1 MiB", std::string(1024 * 1024, 'A'), "too_large"},
  };
  std::map<std::string, int> expected;
  for (const Case& c : cases) {
    auto client = Client();
    auto res = client->Post("/installer/log", c.body, "text/plain");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    ++expected[c.reason];
  }
  EXPECT_EQ(Send(ReportText("G-after", "Install-step1")), 200);

  std::map<std::string, int> counted;
  for (const auto& row : Query("SELECT reason, count FROM rejected"))
    counted[row[0]] = std::stoi(row[1]);
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(Query("SELECT guid FROM reports"),
            (std::vector<std::vector<std::string>>{{"G-after"}}));
}

TEST_P(EachStore, TheFunnelCountsEachInstallationsSteps) {
  Start();
  const std::vector<std::pair<std::string, std::vector<std::string>>> installs = {
      {"A", {"Install-step1", "Install-step2", "Install-step3"}},                   // installed
      {"B", {"Install-step1", "Install-step2", "Install-step2", "Install-step3"}},  // retried
      {"C", {"Install-step1", "Install-step999"}},                                  // quit
      {"D", {"Install-step1", "Install-step2", "Install-step999"}},                 // quit
  };
  for (const auto& [guid, steps] : installs)
    for (const std::string& step : steps) ASSERT_EQ(Send(ReportText(guid, step)), 200);
  ASSERT_EQ(Send(ReportText("E", "Install-step1", "9999", "12.7")), 200);

  const json all = Get("/api/funnel", token_);
  ASSERT_EQ(all["status"], 200);
  const json& f = all["body"];
  EXPECT_EQ(f["installations"], 5);
  EXPECT_EQ(f["opened"], 5);
  EXPECT_EQ(f["reached_install"], 3);
  EXPECT_EQ(f["installed"], 2);
  EXPECT_EQ(f["found_installed"], 0);
  EXPECT_EQ(f["retried"], 1);
  EXPECT_EQ(f["quit_before_finishing"], 2);
  EXPECT_DOUBLE_EQ(f["conversion"]["opened_to_reached_install"].get<double>(), 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(f["conversion"]["reached_install_to_installed"].get<double>(), 2.0 / 3.0);
  EXPECT_GE(f["median_seconds_step1_to_step3"].get<double>(), 0.0);

  const json build = Get("/api/funnel?product_build=1234", token_)["body"];
  EXPECT_EQ(build["installations"], 4);
  EXPECT_EQ(build["opened"], 4);
  const json os = Get("/api/funnel?os=12.7", token_)["body"];
  EXPECT_EQ(os["installations"], 1);
  EXPECT_EQ(os["installed"], 0);
  EXPECT_TRUE(os["median_seconds_step1_to_step3"].is_null());
  EXPECT_EQ(Get("/api/funnel?until=1970-01-02", token_)["body"]["installations"], 0);
  EXPECT_EQ(Get("/api/funnel?since=2000-01-01T00:00:00Z", token_)["body"]["installations"], 5);
  EXPECT_EQ(Get("/api/funnel?since=yesterday", token_)["status"], 400);
}

TEST(Funnel, MedianTimeFromOpenedToInstalled) {
  using reportservice::StepRow;
  // Times are in milliseconds. A took 11000 - 1000, or 10 s, B 30 s and D 20 s; the middle one is
  // 20. C has no step 1, so it counts as installed but not as opened and adds no time.
  const std::vector<StepRow> rows = {
      {"A", "Install-step1", 1000},  {"A", "Install-step3", 11000},   // 10 s
      {"B", "Install-step1", 0},     {"B", "Install-step2", 500},
      {"B", "Install-step3", 30000},                                   // 30 s
      {"C", "Install-step3", 5000},                                    // never opened
      {"D", "Install-step1", 0},     {"D", "Install-step3", 20000},    // 20 s
  };
  const reportservice::Funnel f = reportservice::ComputeFunnel(rows);
  EXPECT_EQ(f.foundInstalled, 0u);
  EXPECT_EQ(f.installations, 4u);
  EXPECT_EQ(f.installed, 4u);
  EXPECT_EQ(f.opened, 3u);
  ASSERT_TRUE(f.medianSecondsToInstalled);
  EXPECT_DOUBLE_EQ(*f.medianSecondsToInstalled, 20.0);
}

// The plain wizard that finds the product installed quits from its notice: two quit reports
// after the install step and no launch step. One quit report is a quit before finishing.
TEST(Funnel, ThePlainModeNoticeCountsAsInstalled) {
  using reportservice::StepRow;
  const std::vector<StepRow> rows = {
      {"N", "Install-step1", 0},     {"N", "Install-step2", 1},
      {"N", "Install-step999", 2},   {"N", "Install-step999", 3},  // the notice
      {"Q", "Install-step1", 0},     {"Q", "Install-step2", 1},
      {"Q", "Install-step999", 2},                                 // closed while installing
      {"W", "Install-step1", 0},     {"W", "Install-step999", 1},
      {"W", "Install-step999", 2},                                 // never reached the install
  };
  const reportservice::Funnel f = reportservice::ComputeFunnel(rows);
  // N quit twice after step 2 and counts as installed. Q quit once, and W quit twice but without
  // step 2, so both are quits. Nobody sent step 3, so there is no median.
  EXPECT_EQ(f.installed, 1u);
  EXPECT_EQ(f.foundInstalled, 1u);
  EXPECT_EQ(f.quit, 2u);
  EXPECT_FALSE(f.medianSecondsToInstalled);
}

// SIGTERM ends the service through its own stop (status 0, the store closed: SQLite's WAL
// files gone), whichever thread the signal reaches.
TEST_F(Service, SigtermStopsTheServiceCleanly) {
  Start();
  ASSERT_EQ(Send(ReportText("T", "Install-step1")), 200);
  ASSERT_EQ(::kill(child_.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child_.pid, &status, 0), child_.pid);
  child_.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fbtest::fs::exists(db().string() + "-wal"));
  EXPECT_EQ(Query("SELECT guid FROM reports"), (std::vector<std::vector<std::string>>{{"T"}}));
}

TEST_F(Service, TheApiNeedsTheDashboardToken) {
  Start();
  EXPECT_EQ(Get("/api/funnel", "")["status"], 401);
  EXPECT_EQ(Get("/api/funnel", "wrong")["status"], 401);
  // The right token with one more character, which a comparison of the first characters alone
  // would let through.
  EXPECT_EQ(Get("/api/funnel", token_ + "x")["status"], 401);
  EXPECT_EQ(Get("/api/reports?guid=A", "")["status"], 401);
  EXPECT_EQ(Get("/api/funnel", token_)["status"], 200);
  {
    auto client = Client();
    // The right token under the wrong scheme must fail as well.
    auto res = client->Get("/api/funnel", {{"Authorization", "Basic " + token_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // Start overwrites child_.pid, so the first service has to be stopped here or nothing would stop
  // it later.
  child_.stop();
  Start(/*withToken=*/false);
  // With no token set up the API refuses everyone; it does not open up.
  EXPECT_EQ(Get("/api/funnel", token_)["status"], 401);
  EXPECT_EQ(Send(ReportText("A", "Install-step1")), 200);  // receiving needs no token
  // This is the log of the second run, in which a request carried the token and a report was
  // deciphered with the key. Neither may be written there.
  const std::string log = fbtest::ReadFile(dir_ / "service.log");
  EXPECT_EQ(log.find(token_), std::string::npos);
  EXPECT_EQ(log.find(key_), std::string::npos);
}

TEST_F(Service, AStoreThatCannotTakeTheReportAnswers503AndTheResentReportIsKept) {
  Start(true, {"--busy-timeout-ms", "200"});
  ASSERT_EQ(Send(ReportText("A", "Install-step1")), 200);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Send(ReportText("A", "Install-step2")), 503);
  ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  EXPECT_EQ(Send(ReportText("A", "Install-step2")), 200);
  EXPECT_EQ(Query("SELECT step FROM reports ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"Install-step1"}, {"Install-step2"}}));
  EXPECT_NE(fbtest::ReadFile(dir_ / "service.log").find("cannot store a report"),
            std::string::npos);
}

TEST_P(EachStore, KeepDaysDeletesTheOlderReportsAtStart) {
  Start();
  ASSERT_EQ(Send(ReportText("RECENT", "Install-step1")), 200);
  ASSERT_EQ(Send(ReportText("OLD", "Install-step1")), 200);
  child_.stop();
  // 31 days ago, and 29: only the first is past 30 days.
  ASSERT_TRUE(Exec("UPDATE reports SET received_ms = received_ms - 2678400000"
                   " WHERE guid = 'OLD';"
                   "UPDATE installations SET last_ms = last_ms - 2678400000,"
                   " first_ms = first_ms - 2678400000 WHERE guid = 'OLD';"
                   "UPDATE reports SET received_ms = received_ms - 2505600000"
                   " WHERE guid = 'RECENT';"
                   "UPDATE installations SET last_ms = last_ms - 2505600000,"
                   " first_ms = first_ms - 2505600000 WHERE guid = 'RECENT';"));
  Start(true, {"--keep-days", "30"});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return fbtest::ReadFile(dir_ / "service.log").find("deleted 1 reports") != std::string::npos;
  })) << fbtest::ReadFile(dir_ / "service.log");
  EXPECT_EQ(Query("SELECT guid FROM reports"),
            (std::vector<std::vector<std::string>>{{"RECENT"}}));
  EXPECT_EQ(Get("/api/funnel", token_)["body"]["installations"], 1);
}

TEST_P(EachStore, TheDashboardSignsInWithACookieAndEscapesEveryReportValue) {
  Start();
  const std::string build = "<script>alert(1)</script>";
  const std::string os = "'><img src=x onerror=alert(2)>";
  for (const char* step : {"Install-step1", "Install-step2", "Install-step3"})
    ASSERT_EQ(Send(ReportText("X", step, build, os)), 200);
  ASSERT_EQ(Send(ReportText("Y", "Install-step1", "1234")), 200);

  auto client = Client();
  auto anonymous = client->Get("/");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(anonymous->body.find("<form method=\"post\" action=\"/signin\""), std::string::npos);
  auto wrong = client->Post("/signin", "token=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto signIn = client->Post("/signin", "token=" + token_, "application/x-www-form-urlencoded");
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->status, 303);
  const std::string cookie = signIn->get_header_value("Set-Cookie");
  for (const char* attribute : {"HttpOnly", "Secure", "SameSite=Strict", "Path=/"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(token_), std::string::npos) << "the cookie carries the token itself";
  const std::string pair = cookie.substr(0, cookie.find(';'));

  EXPECT_EQ(client->Get("/", {{"Cookie", pair + "x"}})->status, 401);
  auto page = client->Get("/", {{"Cookie", "other=1; " + pair}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("&#39;&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  for (const char* outside : {"<script", "<img", "<link", "src=\"", "href=\"http", "url("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_NE(html.find("id=\"count-installations\">2<"), std::string::npos);
  EXPECT_NE(html.find(">1 (50.0%)</text>"), std::string::npos);  // installed, of 2 opened
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(client->Get("/api/funnel", {{"Cookie", pair}})->status, 200);
}

TEST_F(Service, SendersThatStallDoNotHoldUpTheOthers) {
  Start();
  // Connections that open and then say nothing, one half-way through its request.
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i == 0) {
      ASSERT_EQ(::write(fd, "\x16\x03\x01", 3), 3);  // the start of a TLS hello
    }
    stalled.push_back(fd);
  }
  EXPECT_EQ(Send(ReportText("A", "Install-step1")), 200);
  EXPECT_EQ(Query("SELECT guid FROM reports"),
            (std::vector<std::vector<std::string>>{{"A"}}));
  for (int fd : stalled) ::close(fd);
}

TEST_P(EachStore, TheCollectingRoleWritesEachDecipheredBodyAsALineAndStoresTheReports) {
  const fbtest::fs::path lines = dir_ / "reports.jsonl";
  Start(true, {"--collect-to", lines.string()});
  classQVFeedbackLog r(platform::Bundle("/nonexistent/None.app"));
  r.setReportEndpoint(endpoint());
  r.setReportKey(key_);
  const std::string report = ReportText("C", "Install-step1");
  const std::string notReport = "{\"UserActivityLog\":{\"Name\":\"Install-step1\",\"SN\":\"\xC3\xA9\"}}";
  r.FeedBackLog(report);
  r.FeedBackLog(notReport);
  r.FeedBackLog("not json at all");
  for (const char* body : {"", "ABC", "abcd", "41 42"}) {
    auto res = Client()->Post("/installer/log", body, "text/plain");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
  }
  auto ok = Client()->Post("/installer/log", fbtest::Hex(fbtest::Rc4("{}", key_)), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");

  const std::vector<json> got = Lines(lines);
  ASSERT_EQ(got.size(), 4u) << fbtest::ReadFile(dir_ / "service.log");
  EXPECT_EQ(got[0]["text"], report);
  EXPECT_EQ(got[0]["report"], json::parse(report));
  EXPECT_EQ(got[0]["content_type"], "text/plain");
  EXPECT_EQ(got[0]["content_length"], std::to_string(2 * report.size()));
  EXPECT_EQ(got[0]["body_bytes"], 2 * report.size());
  const std::string received = got[0]["received"];
  EXPECT_TRUE(fbtest::HasShape(received, "dddd-dd-ddTdd:dd:dd.dddZ")) << received;
  EXPECT_EQ(got[1]["report"], json::parse(notReport));
  EXPECT_EQ(got[2]["text"], "not json at all");
  EXPECT_TRUE(got[2]["report"].is_null());
  EXPECT_EQ(got[3]["report"], json::object());
  // Only the report is stored; what is no report is only in the lines.
  EXPECT_EQ(Query("SELECT guid FROM reports"),
            (std::vector<std::vector<std::string>>{{"C"}}));
  EXPECT_EQ(Query("SELECT reason, count FROM rejected"),
            (std::vector<std::vector<std::string>>{{"not_hex", "4"}}));
}

TEST(ServiceCertificate, PrintCaMakesTheFilesAndPrintsTheCaPath) {
  const fbtest::fs::path dir = fbtest::MakeTempDir("printca");
  const pid_t pid =
      Spawn({REPORT_SERVICE, "--make-cert", (dir / "c").string(), "--print-ca"}, dir / "out");
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fbtest::ReadFile(dir / "out"), (dir / "c" / "ca.pem").string() + "\n");
  EXPECT_EQ(fbtest::ReadFile(dir / "c" / "ca.pem").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(fbtest::fs::status(dir / "c" / "server.key").permissions() &
                (fbtest::fs::perms::group_all | fbtest::fs::perms::others_all),
            fbtest::fs::perms::none);
  fbtest::fs::remove_all(dir);
}

// Senders that trickle their request: past the deadline the headers' and the body's are
// answered 408, the first line's is closed, all are counted; the others are served meanwhile,
// and a kept-alive connection idle for longer than the deadline still serves its next request.
TEST_F(Service, ASenderThatTricklesItsRequestPastTheDeadlineGets408) {
  Start(true, {"--request-timeout-ms", "1000"});
  const std::string body = fbtest::Hex(fbtest::Rc4(ReportText("S", "Install-step1"), key_));
  const std::string head = "POST /installer/log HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string sentAtOnce, trickled;
    const char* answer;  // the answer's first line, or "" for a close without one
  };
  const std::vector<Case> cases = {
      {"headers", "POST /installer/log HTTP/1.1\r\n", head.substr(head.find('\n') + 1) + body,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"body", head, body, "HTTP/1.1 408 Request Timeout\r\n"},
      {"first line", "", head + body, ""},
  };
  std::vector<std::string> answers(cases.size());
  std::vector<std::thread> senders;
  // A failed assertion below returns early: the senders are still joined.
  struct JoinAtEnd {
    std::vector<std::thread>& threads;
    ~JoinAtEnd() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAtEnd{senders};
  for (std::size_t i = 0; i < cases.size(); ++i)
    senders.emplace_back([&, i] {
      SlowSender s(port_, ca());
      if (!s.ok()) return;
      s.send(cases[i].sentAtOnce);
      answers[i] = s.trickleAndRead(cases[i].trickled);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Send(ReportText("FAST", "Install-step1")), 200);

  auto keptAlive = Client();
  auto first = keptAlive->Get("/api/funnel", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  for (auto& t : senders) t.join();
  auto second = keptAlive->Get("/api/funnel", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i].substr(0, answers[i].find('\n') + 1), cases[i].answer)
        << cases[i].what << ": " << answers[i];
  EXPECT_EQ(Query("SELECT reason, count FROM rejected"),
            (std::vector<std::vector<std::string>>{{"slow", "3"}}));
  EXPECT_EQ(Query("SELECT guid FROM reports"),
            (std::vector<std::vector<std::string>>{{"FAST"}}));
}

TEST_P(EachStore, TheDashboardFiltersSignsOutAndRefusesPostsFromOtherSites) {
  Start();
  ASSERT_EQ(Send(ReportText("A", "Install-step1", "1234", "10.13.6")), 200);
  ASSERT_EQ(Send(ReportText("A", "Install-step3", "1234", "10.13.6")), 200);
  ASSERT_EQ(Send(ReportText("B", "Install-step1", "9999", "12.7")), 200);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token_}};
  auto client = Client();
  const auto count = [](const std::string& html, const std::string& id) {
    const std::string at = "id=\"count-" + id + "\">";
    const std::size_t from = html.find(at);
    if (from == std::string::npos) return std::string("missing");
    return html.substr(from + at.size(), html.find('<', from) - from - at.size());
  };
  struct Case {
    std::string query;
    const char* installations;
    const char* installed;
    int status;
  };
  const std::vector<Case> cases = {
      {"", "2", "1", 200},
      {"?product_build=&since=&until=&os=", "2", "1", 200},  // the form's empty fields
      {"?product_build=9999", "1", "0", 200},
      {"?os=10.13.6&since=2000-01-01", "1", "1", 200},
      {"?until=1970-01-02", "0", "0", 200},
      {"?product_build=%27%3E%3Cb%3E", "0", "0", 200},
      {"?since=yesterday", "0", "0", 400},
  };
  for (const Case& c : cases) {
    auto page = client->Get(("/" + c.query).c_str(), bearer);
    ASSERT_TRUE(page) << c.query;
    EXPECT_EQ(page->status, c.status) << c.query;
    EXPECT_EQ(count(page->body, "installations"), c.installations) << c.query;
    EXPECT_EQ(count(page->body, "installed"), c.installed) << c.query;
    EXPECT_EQ(page->body.find("<b>"), std::string::npos) << c.query;
  }
  auto shown = client->Get("/?product_build=%27%3E%3Cb%3E&since=yesterday", bearer);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("value=\"&#39;&gt;&lt;b&gt;\""), std::string::npos);
  EXPECT_NE(shown->body.find("&quot;since&quot; is not a date"), std::string::npos);

  // The style sheet is allowed by its digest alone.
  const std::string csp = shown->get_header_value("Content-Security-Policy");
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'sha256-"), std::string::npos) << csp;

  const std::string own = "https://127.0.0.1:" + std::to_string(port_);
  const std::string form = "token=" + token_;
  const char* type = "application/x-www-form-urlencoded";
  const httplib::Headers host = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
  for (const httplib::Headers& from :
       {httplib::Headers{{"Origin", "https://elsewhere.example"}},
        httplib::Headers{{"Origin", "null"}},
        httplib::Headers{{"Referer", "https://elsewhere.example/x"}},
        httplib::Headers{{"Referer", own + ".elsewhere.example/"}}}) {
    auto res = client->Post("/signin", from, form, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  auto signIn = client->Post("/signin", {{"Origin", own}}, form, type);
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->status, 303);
  EXPECT_EQ(client->Post("/signin", {{"Referer", own + "/"}}, form, type)->status, 303);
  const std::string pair = signIn->get_header_value("Set-Cookie").substr(
      0, signIn->get_header_value("Set-Cookie").find(';'));
  EXPECT_EQ(client->Post("/signout", {{"Cookie", pair}, {"Origin", "https://elsewhere.example"}},
                         "", type)
                ->status,
            403);
  auto signOut = client->Post("/signout", {{"Cookie", pair}, {"Origin", own}}, "", type);
  ASSERT_TRUE(signOut);
  EXPECT_EQ(signOut->status, 303);
  const std::string cleared = signOut->get_header_value("Set-Cookie");
  EXPECT_EQ(cleared.rfind("sw_session=;", 0), 0u) << cleared;
  for (const char* attribute : {"Max-Age=0", "HttpOnly", "Secure", "SameSite=Strict", "Path=/"})
    EXPECT_NE(cleared.find(attribute), std::string::npos) << cleared;
}

// Concurrent senders share transactions; each 200 is one row, identical bodies included.
TEST_P(EachStore, ConcurrentIdenticalReportsAreEachKept) {
  Start();
  constexpr int kSenders = 12, kEach = 10;
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&] {
      auto client = Client();
      client->set_keep_alive(true);
      const std::string body = fbtest::Hex(fbtest::Rc4(ReportText("SAME", "Install-step2"), key_));
      for (int n = 0; n < kEach; ++n) {
        auto res = client->Post("/installer/log", body, "text/plain");
        if (res && res->status == 200) ++ok;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), kSenders * kEach);
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT id) FROM reports WHERE guid = 'SAME'"),
            (std::vector<std::vector<std::string>>{
                {std::to_string(kSenders * kEach), std::to_string(kSenders * kEach)}}));
  EXPECT_EQ(Get("/api/funnel", token_)["body"]["retried"], 1);
}

// The server goes away while a sender keeps sending, and comes back: what it could not take
// was answered 503 with Retry-After, and every report answered 200 is in the store.
TEST_F(Postgres, AServerStoppedMidRunAnswers503AndEveryAcceptedReportIsKept) {
  Start();
  std::atomic<bool> done{false};
  std::atomic<int> unavailable{0};
  std::mutex mu;
  std::vector<std::string> accepted;
  std::thread sender([&] {
    auto client = Client();
    for (int n = 0; !done; ++n) {
      const std::string guid = "G" + std::to_string(n);
      auto res = client->Post("/installer/log",
                              fbtest::Hex(fbtest::Rc4(ReportText(guid, "Install-step1"), key_)),
                              "text/plain");
      if (res && res->status == 200) {
        std::lock_guard<std::mutex> lock(mu);
        accepted.push_back(guid);
      } else if (res && res->status == 503 && res->get_header_value("Retry-After") == "5") {
        ++unavailable;
      }
    }
  });
  const auto acceptedCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.size();
  };
  EXPECT_TRUE(testsupport::WaitFor([&] { return acceptedCount() >= 20; }));
  ASSERT_TRUE(pg_->stop());
  EXPECT_TRUE(testsupport::WaitFor([&] { return unavailable >= 3; }));
  ASSERT_TRUE(pg_->start()) << pg_->log();
  const std::size_t before = acceptedCount();
  EXPECT_TRUE(testsupport::WaitFor([&] { return acceptedCount() >= before + 20; }))
      << fbtest::ReadFile(dir_ / "service.log");
  done = true;
  sender.join();
  std::set<std::string> stored;
  for (const auto& row : Query("SELECT guid FROM reports")) stored.insert(row[0]);
  for (const std::string& guid : accepted) EXPECT_TRUE(stored.count(guid)) << guid << " lost";
  EXPECT_GE(unavailable.load(), 3);
  EXPECT_EQ(Get("/api/funnel", token_)["body"]["opened"], stored.size());
}

// Two instances on one database, started together: both migrate safely, both receive, and
// either one's funnel counts the reports of both.
TEST_F(Postgres, TwoInstancesShareOneDatabase) {
  Child second;
  second.pid = Spawn({REPORT_SERVICE, "--make-cert", (dir_ / "cert2").string(), "--listen",
                      "127.0.0.1:0", "--port-file", (dir_ / "port2").string(), "--store",
                      storeSpec_, "--key-file", (dir_ / "report.key").string(),
                      "--dashboard-token-file", (dir_ / "token").string()},
                     dir_ / "service2.log");
  Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return fbtest::fs::exists(dir_ / "port2"); }))
      << fbtest::ReadFile(dir_ / "service2.log");
  const int firstPort = port_, secondPort = std::stoi(fbtest::ReadFile(dir_ / "port2"));
  const auto use = [&](int which) {
    port_ = which == 1 ? firstPort : secondPort;
    certDir_ = which == 1 ? "cert" : "cert2";
  };
  for (const char* guid : {"A", "B", "C"}) {
    use(1);
    ASSERT_EQ(Send(ReportText(guid, "Install-step1")), 200);
    use(2);
    ASSERT_EQ(Send(ReportText(guid, "Install-step2")), 200);
  }
  ASSERT_EQ(Send(ReportText("A", "Install-step3")), 200);
  for (int which : {1, 2}) {
    use(which);
    const json f = Get("/api/funnel", token_)["body"];
    EXPECT_EQ(f["installations"], 3) << which;
    EXPECT_EQ(f["opened"], 3) << which;
    EXPECT_EQ(f["reached_install"], 3) << which;
    EXPECT_EQ(f["installed"], 1) << which;
  }
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT id) FROM reports"),
            (std::vector<std::vector<std::string>>{{"7", "7"}}));
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

// The password of a PostgreSQL URI never shows in the log, even when the store cannot be
// reached or the URI cannot be read.
TEST_F(Postgres, ThePasswordOfTheStoreIsNeverLogged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://sw:pw-s3cr3t-91@127.0.0.1:1/none?password=pw-s3cr3t-92",
       "cannot open the store postgresql://sw:***@127.0.0.1:1/none?password=***"},
      {"postgresql://sw@127.0.0.1:1/none?password=pw-s3cr3t%zz93",
       "cannot open the store postgresql://sw@127.0.0.1:1/none?password=***"},
  };
  for (const auto& [uri, logged] : cases) {
    Child c;
    c.pid = Spawn({REPORT_SERVICE, "--make-cert", (dir_ / "cert").string(), "--listen",
                   "127.0.0.1:0", "--store", uri},
                  dir_ / "service.log");
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    c.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 1) << uri;
    const std::string log = fbtest::ReadFile(dir_ / "service.log");
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  }
}

// The funnel the store keeps as reports arrive equals the funnel of the stored reports read in
// time order, for installations whose steps come in any order; so does the one that a store of
// the first schema (reports only) computes from its reports when the service migrates it.
TEST_P(EachStore, TheKeptFunnelEqualsTheFunnelOfTheStoredReports) {
  Start();
  const char* const steps[] = {"Install-step1", "Install-step2", "Install-step3",
                               "Install-step999"};
  std::mt19937 random(24);
  std::vector<std::pair<std::string, std::string>> sends;
  for (int i = 0; i < 40; ++i) {
    const std::string guid = "R" + std::to_string(i);
    std::vector<std::string> mine;
    if (random() % 4) mine.push_back(steps[0]);
    for (int n = static_cast<int>(random() % 6); n > 0; --n) mine.push_back(steps[random() % 4]);
    if (mine.empty()) mine.push_back(steps[2]);
    for (const std::string& s : mine) sends.emplace_back(guid, s);
  }
  std::shuffle(sends.begin(), sends.end(), random);  // installations interleaved
  for (const auto& [guid, step] : sends) ASSERT_EQ(Send(ReportText(guid, step)), 200);

  std::vector<reportservice::StepRow> rows;
  for (const auto& r : Query("SELECT guid, step, received_ms FROM reports"
                             " ORDER BY guid, received_ms, id"))
    rows.push_back({r[0], r[1], std::stoll(r[2])});
  const reportservice::Funnel want = reportservice::ComputeFunnel(rows);
  const auto check = [&](const char* which) {
    const json f = Get("/api/funnel", token_)["body"];
    EXPECT_EQ(f["installations"], want.installations) << which;
    EXPECT_EQ(f["opened"], want.opened) << which;
    EXPECT_EQ(f["reached_install"], want.reachedInstall) << which;
    EXPECT_EQ(f["installed"], want.installed) << which;
    EXPECT_EQ(f["found_installed"], want.foundInstalled) << which;
    EXPECT_EQ(f["retried"], want.retried) << which;
    EXPECT_EQ(f["quit_before_finishing"], want.quit) << which;
    if (want.medianSecondsToInstalled)
      EXPECT_DOUBLE_EQ(f["median_seconds_step1_to_step3"].get<double>(),
                       *want.medianSecondsToInstalled)
          << which;
    else
      EXPECT_TRUE(f["median_seconds_step1_to_step3"].is_null()) << which;
  };
  check("kept as the reports arrived");
  ASSERT_GT(want.foundInstalled + want.retried + want.quit, 0u) << "cases worth having";
  child_.stop();
  ASSERT_TRUE(Exec("DROP TABLE installations; UPDATE schema_version SET version = 1;"));
  Start();
  check("computed from the reports at migration");
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

// The reports table partitioned by month as the administrator makes it (the DDL of the fleet
// set-up): the service takes it as its own, and reports land in their month's partition.
TEST_F(Postgres, TakesTheReportsTablePartitionedByMonth) {
  ASSERT_TRUE(Exec(fbtest::ReadFile(PARTITIONED_REPORTS_SQL)));
  Start();
  for (const char* step : {"Install-step1", "Install-step2", "Install-step3"})
    ASSERT_EQ(Send(ReportText("P", step)), 200);
  EXPECT_EQ(Query("SELECT c.relname, COUNT(*) FROM reports r JOIN pg_class c"
                  " ON c.oid = r.tableoid GROUP BY c.relname"),
            (std::vector<std::vector<std::string>>{
                {NowMsForPartition() < 1801440000000 ? "reports_2027_01" : "reports_default",
                 "3"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'reports_default'"
                  " AND indexname LIKE '%guid%'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  const json f = Get("/api/funnel", token_)["body"];
  EXPECT_EQ(f["installed"], 1);
  EXPECT_EQ(f["reached_install"], 1);
}
