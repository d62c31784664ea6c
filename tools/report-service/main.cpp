// report-service: the maker's service for the installer's activity reports. It receives each
// report at POST /installer/log over HTTPS, deciphers it under the report key, stores it with
// its fields as columns (SQLite or PostgreSQL), counts what it refuses per reason, and answers
// the install funnel and one installation's reports at /api/*, behind a dashboard token.
// Reports are written in groups: one writer commits what the request threads hand it in one
// transaction.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Batcher.h"
#include "Collect.h"
#include "Dashboard.h"
#include "RequestDeadline.h"
#include "Report.h"
#include "ReportDefaults.h"
#include "Store.h"
#include "PortFile.h"
#include "certs.h"
#include "platform/Log.h"

namespace {

using reportservice::Rejection;
using reportservice::StoreResult;

const char kUsage[] =
    "usage: report-service [--listen ADDR:PORT] [--port-file FILE] [--store STORE]\n"
    "                      [--key-file FILE] [--dashboard-token-file FILE]\n"
    "                      [--busy-timeout-ms N] [--keep-days N] [--threads N]\n"
    "                      [--request-timeout-ms N] [--collect-to FILE]\n"
    "                      (--cert FILE --key FILE | --make-cert DIR [--print-ca])\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8443; [v6]:PORT for IPv6;\n"
    "                      port 0 picks a free one)\n"
    "  --port-file FILE    write the port in use there once listening\n"
    "  --store STORE       the report store: sqlite:FILE (default sqlite:reports.sqlite in\n"
    "                      the working folder) or a PostgreSQL URI postgresql://USER@HOST/DB\n"
    "                      (password from PGPASSWORD or the password file, as libpq reads\n"
    "                      them); created and brought to the current schema at start\n"
    "  --key-file FILE     the report key, the file's first line (default: the build's\n"
    "                      report key)\n"
    "  --dashboard-token-file FILE\n"
    "                      the token that /api/* requires (Authorization: Bearer TOKEN);\n"
    "                      without it every /api/* request is answered 401\n"
    "  --busy-timeout-ms N how long a write waits for a locked store before the report is\n"
    "                      answered 503 (default 5000)\n"
    "  --keep-days N       delete the reports older than N days, at start and once a day\n"
    "  --threads N         connections served at once (default 64; keep-alive senders beyond\n"
    "                      it wait for a free one)\n"
    "  --request-timeout-ms N\n"
    "                      how long one request may take to arrive whole (default 5000);\n"
    "                      a slower sender is answered 408 (or closed when even its first\n"
    "                      line did not come) and counted as \"slow\"\n"
    "  --collect-to FILE   also write each received body that deciphers to text as one JSON\n"
    "                      line to FILE (- for standard output): received, content_type,\n"
    "                      content_length, body_bytes, text, report (the text as JSON, or\n"
    "                      null); such a body is answered 200 even when it is no report\n"
    "                      (then it is not stored). For try-outs and tests\n"
    "  --cert, --key       the server's certificate and private key (PEM)\n"
    "  --make-cert DIR     make a CA and a server certificate for 127.0.0.1 in DIR for tries;\n"
    "                      clients trust DIR/ca.pem\n"
    "  --print-ca          with --make-cert: make the files, print the CA file's path, exit\n"
    "Answers: POST /installer/log 200 \"OK\" once the report is stored, 400 for a body that is\n"
    "no report or longer than 64 KiB (counted per reason in the store's rejected table), 408\n"
    "for a request slower than --request-timeout-ms, 413 for a body above 4 MiB, 503 when\n"
    "the store cannot take it (send it again). GET /api/funnel?product_build=&os=&since=&until=\n"
    "(since and until: Unix seconds or YYYY-MM-DD[THH:MM:SSZ], UTC), GET /api/reports?guid=\n"
    "and the dashboard page GET / (the same filters; a sign-in form at first, which sets an\n"
    "HttpOnly Secure cookie; POST /signout clears it) need the dashboard token.\n";

constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024;

// Goes to standard error, which leaves standard output to what --help and --print-ca print.
void Note(const std::string& line) { std::cerr << "report-service: " << line << std::endl; }

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// UTC with milliseconds, for times from 1970 on: 1700000000123 gives 2023-11-14T22:13:20.123Z.
std::string Iso8601(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return out;
}

// Unix seconds, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS[Z] (UTC), as milliseconds.
std::optional<int64_t> ParseTime(const std::string& s) {
  // At most 15 digits, so that the product with 1000 still fits 64 bits. Digits alone are always
  // seconds: "20231114" is a moment in August 1970, not a day in 2023.
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 16)
    return std::stoll(s) * 1000;
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int used = 0;
  // %n stores how many characters were read and does not count in sscanf's result. For
  // "2024-03-05T06:07:08Z" `used` is 10 and, below, `more` is 9, which leaves "Z" as the rest. A
  // date alone ends at `used` and means midnight; a fraction or an offset such as "+01:00" is
  // refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return std::nullopt;
  if (static_cast<std::size_t>(used) != s.size()) {
    int more = 0;
    if (std::sscanf(s.c_str() + used, "T%2d:%2d:%2d%n", &h, &mi, &sec, &more) != 3)
      return std::nullopt;
    const std::string rest = s.substr(static_cast<std::size_t>(used + more));
    if (!rest.empty() && rest != "Z") return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone.
  // 2024-03-05T06:07:08Z becomes 1709618828000.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// The funnel's filters from a request's parameters, bound as values by the store. With
// `emptyIsAny` (the page's form sends every field) an empty field filters nothing. False with
// the field's name in `bad` when a time cannot be read.
bool ReadFilter(const httplib::Request& req, bool emptyIsAny, reportservice::FunnelFilter& filter,
                std::string& bad) {
  // An absent parameter gives no value and so no filter. A present but empty one stays an empty
  // string unless `emptyIsAny` is set; for since and until that string then fails in ParseTime.
  const auto param = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_param(name)) return std::nullopt;
    std::string v = req.get_param_value(name);
    if (emptyIsAny && v.empty()) return std::nullopt;
    return v;
  };
  filter.productBuild = param("product_build");
  filter.osVersion = param("os");
  // Pairs each name with its field so both times get the same treatment. When the second fails,
  // the first may already be set, so a caller must not use `filter` after false.
  for (const auto& [name, into] : {std::pair<const char*, std::optional<int64_t>*>{
                                       "since", &filter.sinceMs},
                                   {"until", &filter.untilMs}}) {
    const auto v = param(name);
    if (!v) continue;
    *into = ParseTime(*v);
    if (!*into) {
      bad = name;
      return false;
    }
  }
  return true;
}

// A POST from a browser names the page's own origin in Origin (or, without it, in Referer).
// Neither header: no browser sent it, so no other site's page can have made it.
bool SameOrigin(const httplib::Request& req) {
  const std::string own = "https://" + req.get_header_value("Host");
  // Origin decides alone when it is there; the value "null", which browsers send for an opaque
  // origin, does not match and is refused.
  if (req.has_header("Origin")) return req.get_header_value("Origin") == own;
  // rfind from position 0 is a starts-with test. The added slash ends the host and port, so a
  // Referer on port 84430 does not pass for port 8443.
  if (req.has_header("Referer")) return req.get_header_value("Referer").rfind(own + "/", 0) == 0;
  return true;
}

// A secret's file: its first line, without the line break. None when it cannot be read.
std::optional<std::string> ReadSecret(const std::string& path) {
  // An empty file gives an empty string, not nullopt, so callers test for emptiness themselves.
  // The \r of a file with Windows line ends is dropped below, as getline removes only the \n.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The token check: a bearer token or the session cookie the sign-in form sets. Values are
// compared as SHA-256 digests with a constant-time compare, so neither their bytes nor their
// length show in the answer's timing. The cookie carries a digest of the token, not the token.
class TokenCheck {
 public:
  static constexpr char kCookie[] = "sw_session";

  // Without a token `set_` stays false, and allows() and isToken() then refuse before they compare
  // anything.
  explicit TokenCheck(std::optional<std::string> token) {
    if (token && !token->empty()) {
      set_ = true;
      Digest(*token, token_);
      // The prefix makes the session value differ from the token's own digest. It depends on the
      // token alone, so cookies outlive a restart and a new token ends them all; no session table
      // is needed.
      session_ = Hex(Digest("dashboard session\n" + *token));
      // Same() hashes what it is given, so the expected side must be the digest of the hex text
      // that the cookie carries.
      Digest(session_, sessionDigest_);
    }
  }
  // A Bearer header decides alone: a wrong token is refused even when a valid cookie comes with
  // it. Another scheme, or no header, leaves it to the cookie. Nothing is changed here, so the
  // request threads can share one object without a lock.
  bool allows(const httplib::Request& req) const {
    if (!set_) return false;
    const std::string header = req.get_header_value("Authorization");
    static const std::string kBearer = "Bearer ";
    if (header.compare(0, kBearer.size(), kBearer) == 0)
      return Same(header.substr(kBearer.size()), token_);
    const auto cookie = CookieValue(req.get_header_value("Cookie"));
    return cookie && Same(*cookie, sessionDigest_);
  }
  bool isToken(const std::string& given) const { return set_ && Same(given, token_); }
  // A browser replaces a cookie only under the same name and path, so these must match
  // setCookie(); Max-Age=0 makes it drop the cookie at once.
  static std::string clearCookie() {
    return std::string(kCookie) + "=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0";
  }
  // Max-Age is 7 days (7 * 86400 = 604800 seconds). HttpOnly keeps the value from scripts, Secure
  // from plain HTTP, and SameSite=Strict from requests that other sites start.
  std::string setCookie() const {
    return std::string(kCookie) + "=" + session_ +
           "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=604800";
  }

 private:
  using Sha = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  static void Digest(const std::string& s, Sha& out) {
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  }
  static Sha Digest(const std::string& s) {
    Sha out{};
    Digest(s, out);
    return out;
  }
  // High half first: 0xA7 becomes "a7", and the 32 bytes of a digest become 64 characters.
  static std::string Hex(const Sha& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static bool Same(const std::string& given, const Sha& expected) {
    const Sha digest = Digest(given);
    return CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
  }
  // Steps through the pairs between semicolons; the first match wins. In "a=1; sw_session=ab12"
  // the first pair ends at 3, the blank at 4 is skipped, and the name matches at 5, so the value
  // is the 4 characters from 16. Matching at the start of a pair keeps a longer name that merely
  // ends in sw_session from counting.
  static std::optional<std::string> CookieValue(const std::string& header) {
    const std::string name = std::string(kCookie) + "=";
    std::size_t at = 0;
    while (at < header.size()) {
      while (at < header.size() && header[at] == ' ') ++at;
      std::size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      if (header.compare(at, name.size(), name) == 0)
        return header.substr(at + name.size(), end - at - name.size());
      at = end + 1;
    }
    return std::nullopt;
  }
  bool set_ = false;
  Sha token_{}, sessionDigest_{};
  std::string session_;
};

// An absent column becomes JSON null, which keeps it distinct from an empty string.
nlohmann::json ColumnJson(const reportservice::Column& c) {
  return c ? nlohmann::json(*c) : nlohmann::json(nullptr);
}

// Report fields come from outside and may hold bytes that are not UTF-8. With `replace` these
// become U+FFFD; the default handler would throw from within a request.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Splits at the last colon because an IPv6 address has colons of its own: "[::1]:8443" gives
// "[::1]" and 8443, and the brackets are then taken off. Five digits at most keep stoi in range,
// so 70000 gets as far as the final comparison and fails there. `host` and `port` may be changed
// even when the result is false.
bool SplitListen(const std::string& listen, std::string& host, int& port) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string p = listen.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(p);
  return port <= 65535;
}


}  // namespace

// Checks the options and secrets first, then opens the store, sets up the server and binds the
// port, and starts its own stop and cleanup threads last. Exit status 2 stands for bad options, 1
// for a failure at start or while listening. The handlers capture locals by reference, so those
// must outlive listen_after_bind(); the order of declaration also sets the order of destruction,
// with the store going after the batcher and the server that use it.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", portFile, certFile, tlsKeyFile, makeCertDir;
  std::string store = "sqlite:reports.sqlite", reportKeyFile, tokenFile;
  int busyTimeoutMs = 5000;
  int keepDays = 0;
  int requestTimeoutMs = 5000;
  std::string collectTo;
  int threads = 64;
  bool printCa = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances `i` past the value, so the loop goes on with the next option. The next argument is
    // taken as it stands, even if it begins with a dash.
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      into = argv[++i];
    };
    // A whole number of at most seven digits, from `least` to `most`.
    const auto number = [&](int least, int& into, int most = 9999999) {
      std::string v;
      value(v);
      // The length and digit tests come first, so stoi gets only what it can convert. "--threads
      // 2000" passes them and is then refused for exceeding 1024.
      if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) < least || std::stoi(v) > most) {
        std::cerr << "bad " << a << " (a whole number, " << least
                  << (most < 9999999 ? " to " + std::to_string(most) : std::string(" or more"))
                  << "): " << v << "\n";
        return false;
      }
      into = std::stoi(v);
      return true;
    };
    if (a == "--listen") {
      value(listen);
    } else if (a == "--port-file") {
      value(portFile);
    } else if (a == "--cert") {
      value(certFile);
    } else if (a == "--key") {
      value(tlsKeyFile);
    } else if (a == "--make-cert") {
      value(makeCertDir);
    } else if (a == "--store") {
      value(store);
    } else if (a == "--key-file") {
      value(reportKeyFile);
    } else if (a == "--dashboard-token-file") {
      value(tokenFile);
    } else if (a == "--busy-timeout-ms") {
      if (!number(0, busyTimeoutMs)) return 2;
    } else if (a == "--keep-days") {
      if (!number(1, keepDays)) return 2;
    } else if (a == "--threads") {
      if (!number(1, threads, 1024)) return 2;
    } else if (a == "--request-timeout-ms") {
      if (!number(100, requestTimeoutMs)) return 2;
    } else if (a == "--collect-to") {
      value(collectTo);
    } else if (a == "--print-ca") {
      printCa = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  std::string host;
  int port = 0;
  if (!SplitListen(listen, host, port)) {
    std::cerr << "bad --listen (ADDR:PORT): " << listen << "\n";
    return 2;
  }
  // Tested before any file is made or opened. The message goes through StoreForLog because a
  // PostgreSQL URI may contain a password.
  if (!reportservice::IsStoreSpec(store)) {
    std::cerr << "bad --store (sqlite:FILE or postgresql://...): "
              << reportservice::StoreForLog(store) << "\n";
    return 2;
  }
  std::string reportKey = SW_DEFAULT_REPORT_KEY;
  if (!reportKeyFile.empty()) {
    const auto k = ReadSecret(reportKeyFile);
    if (!k) {
      Note("cannot read the report key file " + reportKeyFile);
      return 1;
    }
    reportKey = *k;
  }
  // Applies to both sources of the key: a key file with a blank first line ends the program here
  // too.
  if (reportKey.empty()) {
    Note("the report key must not be empty");
    return 2;
  }
  // Takes the place of any --cert and --key given. The files are made anew at each start with this
  // option, so clients must take up the new ca.pem each time.
  if (!makeCertDir.empty()) {
    reportservice::CertFiles files;
    std::string error;
    if (!reportservice::MakeCertificates(makeCertDir, files, error)) {
      Note(error);
      return 1;
    }
    certFile = files.cert.string();
    tlsKeyFile = files.privateKey.string();
    // Leaves before the store is opened or a port bound. Only the path goes to standard output, so
    // a script can capture it.
    if (printCa) {
      std::cout << files.ca.string() << std::endl;
      return 0;
    }
    Note("clients trust " + files.ca.string() + " (SSL_CERT_FILE)");
  } else if (printCa) {
    std::cerr << "--print-ca needs --make-cert DIR\n";
    return 2;
  }
  std::optional<std::string> token;
  if (!tokenFile.empty()) {
    token = ReadSecret(tokenFile);
    if (!token || token->empty()) {
      Note("cannot read a token from " + tokenFile);
      return 1;
    }
  } else {
    Note("no --dashboard-token-file: /api/* answers 401");
  }
  const TokenCheck tokenCheck(token);

  if (certFile.empty() || tlsKeyFile.empty()) {
    std::cerr << "give --cert and --key, or --make-cert DIR\n" << kUsage;
    return 2;
  }

  reportservice::CollectFile collect;
  if (!collectTo.empty() && !collect.open(collectTo)) {
    Note("cannot open " + collectTo);
    return 1;
  }

  // SIGINT and SIGTERM end the service through its own thread, so the store closes cleanly;
  // blocked before any thread starts (the batcher's writer, the HTTP workers), which inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigwait in the stopper thread needs these signals blocked in every thread, or their default
  // action would end the process. One that arrives before that thread exists stays pending until
  // it waits.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<reportservice::Store> opened;
  {
    std::string error;
    opened = reportservice::OpenStore(store, busyTimeoutMs, error);
    if (!opened) {
      Note("cannot open the store " + reportservice::StoreForLog(store) + ": " +
           platform::OutsideText(error));
      return 1;
    }
  }
  // Shared by the batcher, the request threads that read and the keeper thread that deletes, so a
  // Store must stand calls from several threads at once.
  reportservice::Store& db = *opened;
  // Room for every request thread's entry; a batch is what arrived during the last commit.
  reportservice::Batcher batcher(db, 1024, static_cast<std::size_t>(threads) * 2);

  httplib::SSLServer server(certFile.c_str(), tlsKeyFile.c_str());
  if (!server.is_valid()) {
    Note("cannot load the certificate or key");
    return 1;
  }
  server.set_tcp_nodelay(true);
  // httplib takes ownership of the pool and deletes it. A connection holds its worker for as long
  // as it is kept alive, so the pool's size bounds the connections served at once.
  server.new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  server.set_keep_alive_max_count(10000);
  // A body above the report's bound is still read (and dropped) up to this much, so the sender
  // sees the 400; a longer one gets 413 from the HTTP layer.
  server.set_payload_max_length(kMaxReadBytes);

  // An entry with a reason other than kNone only raises that reason's counter. When even that
  // fails, the failure is logged and the sender's answer stays the same.
  const auto count = [&](Rejection why) {
    std::string error;
    reportservice::Entry entry;
    entry.rejection = why;
    if (batcher.submit(entry, error) != StoreResult::kOk)
      Note("cannot count a rejection: " + platform::OutsideText(error));
  };
  // Logs the size and the reason, never the body, and fills in the answer; the calling handler
  // still has to return.
  const auto reject = [&](Rejection why, httplib::Response& res, std::size_t bytes) {
    count(why);
    Note(std::string("rejected a body of ") + std::to_string(bytes) + " bytes: " +
         reportservice::RejectionName(why));
    res.status = 400;
    res.set_content(std::string("not a report (") + reportservice::RejectionName(why) + ")\n",
                    "text/plain");
  };

  // A request that does not arrive whole in time: its reads fail once its deadline passes;
  // where HTTP still allows it, the answer is 408. Counted once per connection.
  const auto countSlow = [&] {
    count(Rejection::kSlow);
    Note("a request did not arrive whole within " + std::to_string(requestTimeoutMs) + " ms");
  };
  // Answered() comes first: this path and the deadline's own callback both end in countSlow, and
  // one connection must be counted once. The connection is closed because the unread rest of the
  // request could be taken for the next one.
  const auto answerSlow = [&](httplib::Response& res) {
    reportservice::RequestDeadline::Answered();
    countSlow();
    res.status = 408;
    res.set_header("Connection", "close");
    res.set_content("request timeout\n", "text/plain");
  };
  // Must be set up before listening starts, since it watches connections through the server's SSL
  // context. `countSlow` serves as its callback, so the lambdas and the batcher behind it have to
  // be declared earlier.
  reportservice::RequestDeadline deadline(std::chrono::milliseconds(requestTimeoutMs), countSlow);
  deadline.watch(server.ssl_context());
  // Each single read waits a little longer than the whole request may take, so the deadline
  // is what ends a slow request.
  server.set_read_timeout(requestTimeoutMs / 1000 + 1, 0);
  // A request with neither header has no body and is whole once its headers are in, so its clock
  // stops here. One with a body stays timed until the body is read. Unhandled lets the normal
  // routing go on.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      reportservice::RequestDeadline::RequestRead();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The HTTP layer answers a request whose headers or body could not be read with a bare 400.
  server.set_error_handler([&](const httplib::Request&, httplib::Response& res) {
    // The handlers' own 400 answers have a body, so the test for an empty one leaves them as they
    // are.
    if (res.status == 400 && res.body.empty() && reportservice::RequestDeadline::TimedOut())
      answerSlow(res);
  });
  // httplib calls the logger once per answered request. This covers requests with a body whose
  // handler does not mark them itself, such as POST /signin.
  server.set_logger([](const httplib::Request&, const httplib::Response&) {
    reportservice::RequestDeadline::RequestRead();
  });

  // With a ContentReader the handler receives the body in pieces, so it can bound what it keeps
  // before the whole has arrived.
  server.Post("/installer/log", [&](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& read) {
    std::string body;
    std::size_t bytes = 0;
    const bool whole = read([&](const char* data, std::size_t length) {
      bytes += length;
      // `bytes` counts everything, while `body` stops growing once the total passes the limit.
      // With 64 KiB allowed, pieces of 60 and 10 KiB leave 60 in `body` and 70 in `bytes`, and the
      // report is refused as too large. Returning true reads on to the end, which keeps the
      // connection usable.
      if (bytes <= reportservice::kMaxBodyBytes) body.append(data, length);
      return true;
    });
    // Marked before the report is stored, so that waiting for the commit does not count against
    // the sender's time.
    reportservice::RequestDeadline::RequestRead();
    if (!whole) {
      if (reportservice::RequestDeadline::TimedOut()) {
        answerSlow(res);
      } else {
        Note("a body of " + std::to_string(bytes) + " bytes ended before its length");
        res.status = 400;
        res.set_header("Connection", "close");
        res.set_content("incomplete body\n", "text/plain");
      }
      return;
    }
    reportservice::Entry entry;
    entry.receivedMs = NowMs();
    // Size is tested first, so ReadReport never sees a body cut short by the limit above.
    const Rejection why = bytes > reportservice::kMaxBodyBytes
                              ? Rejection::kTooLarge
                              : reportservice::ReadReport(body, reportKey, entry.report);
    const auto collectLine = [&] {
      // Keeps a missing header (no value) apart from one that was sent empty.
      const auto header = [&](const char* name) {
        return req.has_header(name) ? std::optional<std::string>(req.get_header_value(name))
                                    : std::nullopt;
      };
      collect.write(Iso8601(entry.receivedMs), header("Content-Type"), header("Content-Length"),
                    bytes, entry.report.text);
    };
    // Only these two reasons are taken over by --collect-to; a body refused for any other reason
    // goes on to reject(). A collected one is neither stored nor counted as a rejection.
    if (!collectTo.empty() && (why == Rejection::kNotJson || why == Rejection::kNotReport)) {
      collectLine();
      Note(std::string("collected a body that is no report (") +
           reportservice::RejectionName(why) + "); not stored");
      res.set_content("OK", "text/plain");
      return;
    }
    if (why != Rejection::kNone) {
      reject(why, res, bytes);
      return;
    }
    entry.sender = req.remote_addr;
    std::string error;
    // The answer waits for the batcher's result, so "OK" is sent only for a report that the store
    // has taken. On failure the sender keeps the duty to send it again.
    if (batcher.submit(entry, error) != StoreResult::kOk) {
      Note("cannot store a report: " + platform::OutsideText(error));
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content("store unavailable\n", "text/plain");
      return;
    }
    // Comes after the store succeeded, so a report answered 503 and sent again is collected once,
    // not twice.
    if (!collectTo.empty()) collectLine();
    res.set_content("OK", "text/plain");
  });

  // On false the 401 is already filled in, and the handler must return without touching the
  // response.
  const auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (tokenCheck.allows(req)) return true;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("{\"error\":\"unauthorised\"}", "application/json");
    return false;
  };

  server.Get("/api/funnel", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    reportservice::FunnelFilter filter;
    std::string bad;
    // Here an empty parameter counts: "?os=" asks for an empty OS version, and "?since=" is
    // answered 400.
    if (!ReadFilter(req, /*emptyIsAny=*/false, filter, bad)) {
      res.status = 400;
      res.set_content(Dump({{"error", "bad " + bad}}), "application/json");
      return;
    }
    reportservice::Funnel f;
    std::string error;
    if (!db.funnel(filter, f, error)) {
      Note("cannot read the funnel: " + platform::OutsideText(error));
      res.status = 503;
      res.set_header("Retry-After", "5");
      return;
    }
    // 30 of 40 gives 0.75. A zero `whole` gives null, since JSON has no way to write the NaN or
    // infinity of such a division.
    const auto ratio = [](uint64_t part, uint64_t whole) {
      return whole ? nlohmann::json(static_cast<double>(part) / static_cast<double>(whole))
                   : nlohmann::json(nullptr);
    };
    nlohmann::json out = {
        {"installations", f.installations},
        {"opened", f.opened},
        {"reached_install", f.reachedInstall},
        {"installed", f.installed},
        {"found_installed", f.foundInstalled},
        {"retried", f.retried},
        {"quit_before_finishing", f.quit},
        {"conversion",
         {{"opened_to_reached_install", ratio(f.reachedInstall, f.opened)},
          {"reached_install_to_installed", ratio(f.installed, f.reachedInstall)},
          {"opened_to_installed", ratio(f.installed, f.opened)}}},
        {"median_seconds_step1_to_step3", f.medianSecondsToInstalled
                                              ? nlohmann::json(*f.medianSecondsToInstalled)
                                              : nlohmann::json(nullptr)}};
    res.set_content(Dump(out), "application/json");
  });

  server.Get("/api/reports", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    if (!req.has_param("guid")) {
      res.status = 400;
      res.set_content("{\"error\":\"guid missing\"}", "application/json");
      return;
    }
    std::vector<reportservice::StoredReport> reports;
    std::string error;
    if (!db.reportsOf(req.get_param_value("guid"), reports, error)) {
      Note("cannot read reports: " + platform::OutsideText(error));
      res.status = 503;
      return;
    }
    // Starts as an array so that no reports give "[]"; a default json value would be written as
    // "null".
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : reports) {
      const auto& p = r.report;
      out.push_back({{"id", r.id},
                     {"received", Iso8601(r.receivedMs)},
                     {"sender", r.sender},
                     {"guid", ColumnJson(p.guid)},
                     {"machine_id", ColumnJson(p.machineId)},
                     {"step", ColumnJson(p.step)},
                     {"product_build", ColumnJson(p.productBuild)},
                     {"os_version", ColumnJson(p.osVersion)},
                     {"pid", ColumnJson(p.pid)},
                     {"vid", ColumnJson(p.vid)},
                     {"lid", ColumnJson(p.lid)},
                     {"oem", ColumnJson(p.oem)},
                     {"package_language", ColumnJson(p.packageLanguage)},
                     {"check_update_edition", ColumnJson(p.checkUpdateEdition)},
                     {"text", p.text}});
    }
    res.set_content(Dump(out), "application/json");
  });

  // Called first in each page handler, so refusals carry these headers as well. The policy allows
  // no scripts, and no-store keeps the figures out of the browser's cache.
  const auto pageHeaders = [](httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src " + reportservice::StyleSource() +
                       "; img-src 'self'; "
                   "form-action 'self'; frame-ancestors 'none'");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
  };
  server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);
    if (!tokenCheck.allows(req)) {
      res.status = 401;
      res.set_content(reportservice::SignInPage(false), "text/html; charset=utf-8");
      return;
    }
    // Holds the fields as they were typed, so the page can show them again even when one could not
    // be read. The last member is the error text.
    reportservice::FilterForm form{req.get_param_value("product_build"),
                                   req.get_param_value("since"), req.get_param_value("until"),
                                   req.get_param_value("os"), ""};
    reportservice::FunnelFilter filter;
    std::string bad;
    if (!ReadFilter(req, /*emptyIsAny=*/true, filter, bad)) {
      res.status = 400;
      form.error = "\"" + bad + "\" is not a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or Unix seconds)";
      // ReadFilter may have set some fields before it failed, such as a good since ahead of a bad
      // until, so all are dropped.
      filter = {};
      filter.sinceMs = filter.untilMs = 0;  // nothing shown under a filter that was not read
    }
    reportservice::DashboardData data;
    std::string error;
    if (!db.dashboard(filter, data, error)) {
      Note("cannot read the dashboard: " + platform::OutsideText(error));
      res.status = 503;
      res.set_header("Retry-After", "5");
      return;
    }
    res.set_content(reportservice::DashboardPage(data, form), "text/html; charset=utf-8");
  });
  // True means refused and already answered, the opposite sense to authorised().
  const auto crossSite = [&](const httplib::Request& req, httplib::Response& res) {
    if (SameOrigin(req)) return false;
    Note("refused a POST from another origin");
    res.status = 403;
    res.set_content("not from this site's page\n", "text/plain");
    return true;
  };
  // Needs no token, as it only tells the browser to forget its cookie.
  server.Post("/signout", [&](const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);
    if (crossSite(req, res)) return;
    // 303 makes the browser fetch the page with GET, so a reload does not send the form again.
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", tokenCheck.clearCookie());
  });
  server.Post("/signin", [&](const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);
    // The origin is checked before the token is looked at, so another site's form cannot sign a
    // browser in.
    if (crossSite(req, res)) return;
    if (!tokenCheck.isToken(req.get_param_value("token"))) {
      res.status = 401;
      res.set_content(reportservice::SignInPage(true), "text/html; charset=utf-8");
      return;
    }
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", tokenCheck.setCookie());
  });

  // With port 0 the system picks one; it is stored in `port` because the port file and the log
  // line below need the real number.
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) {
      Note("cannot bind to " + host);
      return 1;
    }
  } else if (!server.bind_to_port(host, port)) {
    Note("cannot bind to " + listen);
    return 1;
  }
  // Written only after binding, so whoever waits for the file finds a port that this process
  // already holds.
  if (!portFile.empty() && !reportservice::WritePortFile(portFile, port)) {
    Note("cannot write " + portFile);
    return 1;
  }
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  // Waits for a signal, then sets `stopping` for the keeper and makes listen_after_bind() return.
  // From here on main must not return before joining: destroying a joinable std::thread ends the
  // process.
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    {
      std::lock_guard<std::mutex> lock(stopMu);
      // Set under the lock, so the change cannot fall between the keeper's test of the flag and
      // its wait, where the wake-up would be lost.
      stopping = true;
    }
    stopCv.notify_all();
    server.stop();
  });
  std::thread keeper;
  if (keepDays > 0) {
    keeper = std::thread([&] {
      std::unique_lock<std::mutex> lock(stopMu);
      while (!stopping) {
        // Released during the deletion, so a long one does not hold up the stopper.
        lock.unlock();
        // Computed in 64 bits: 30 days are 2592000000 ms, more than a 32-bit int holds.
        const int64_t cutoff = NowMs() - static_cast<int64_t>(keepDays) * 86400 * 1000;
        int64_t deleted = 0;
        std::string error;
        if (db.deleteReceivedBefore(cutoff, deleted, error))
          Note("deleted " + std::to_string(deleted) + " reports older than " +
               std::to_string(keepDays) + " days");
        else
          Note("cannot delete old reports: " + platform::OutsideText(error));
        lock.lock();
        // Returns after a day or as soon as `stopping` is set, so shutdown does not have to wait
        // for the next round.
        stopCv.wait_for(lock, std::chrono::hours(24), [&] { return stopping; });
      }
    });
  }
  Note("listening on " + host + ":" + std::to_string(port));
  const bool ok = server.listen_after_bind();
  if (stopper.joinable()) {
    // listen ended without a signal (a socket failure): wake the stopper to end it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  // Joined after the stopper, which is what sets `stopping`. The keeper uses the store and the
  // locals above, so it has to end before they are destroyed.
  if (keeper.joinable()) keeper.join();
  return ok ? 0 : 1;
}
