// A PostgreSQL server of the test's own: initdb and pg_ctl from Debian's postgresql package,
// its data and its socket in a scratch folder under /tmp, no TCP listener. As root the server
// runs as `nobody`, which owns the folder. Stopped through pg_ctl (its own PID file) at the
// end of the test program.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pgtest {

inline const char kBin[] = "/usr/lib/postgresql/15/bin";

class Server {
 public:
  // The program's one server, started at the first call. Null with `why` when there is none.
  static Server* Shared(std::string& why) {
    static std::unique_ptr<Server> server;
    static std::string failure;
    if (!server && failure.empty()) {
      auto s = std::unique_ptr<Server>(new Server);
      if (s->init(failure)) server = std::move(s);
    }
    why = failure;
    return server.get();
  }
  ~Server() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool start() {
    return run({"pg_ctl", "-D", data(), "-l", dir_ + "/server.log", "-w", "-o", options(),
                "start"}) == 0;
  }
  bool stop() { return run({"pg_ctl", "-D", data(), "-w", "-m", "fast", "stop"}) == 0; }

  // A new, empty database; its connection URI.
  std::string newDatabase() {
    const std::string name = "t" + std::to_string(++databases_);
    exec(uri("postgres"), "CREATE DATABASE " + name);
    return uri(name);
  }
  std::string uri(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + dir_ + "&port=5432&user=sw";
  }

  // The rows of a query, each column as text or "NULL"; empty with `error` set on failure.
  static std::vector<std::vector<std::string>> query(const std::string& uri,
                                                     const std::string& sql,
                                                     std::string* error = nullptr) {
    std::vector<std::vector<std::string>> rows;
    PGconn* c = PQconnectdb(uri.c_str());
    PGresult* r = PQstatus(c) == CONNECTION_OK ? PQexec(c, sql.c_str()) : nullptr;
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j)
          row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
        rows.push_back(row);
      }
    } else if (st != PGRES_COMMAND_OK && error) {
      *error = PQerrorMessage(c);
    }
    PQclear(r);
    PQfinish(c);
    return rows;
  }
  static bool exec(const std::string& uri, const std::string& sql) {
    std::string error;
    query(uri, sql, &error);
    return error.empty();
  }
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Server() = default;
  std::string data() const { return dir_ + "/data"; }
  std::string options() const {
    return "-k " + dir_ + " -p 5432 -c listen_addresses= -c fsync=off";
  }

  bool init(std::string& why) {
    if (::access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0) {
      why = std::string("PostgreSQL is not installed (no ") + kBin +
            "/initdb; Debian's postgresql package)";
      return false;
    }
    char tmpl[] = "/tmp/sw-pg.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why = "cannot make a scratch folder under /tmp";
      return false;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) {
        why = "running as root and there is no account nobody for the server";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) {
        why = "cannot give the scratch folder to nobody";
        return false;
      }
    }
    if (run({"initdb", "-D", data(), "-U", "sw", "-A", "trust", "-E", "UTF8", "--locale=C",
             "--no-sync"}) != 0) {
      why = "initdb failed (" + dir_ + "/server.log)";
      return false;
    }
    if (!start()) {
      why = "the server did not start: " + log();
      return false;
    }
    return true;
  }

  // Runs a program of the server's as the server's account, output to the server's log.
  int run(std::vector<std::string> args) const {
    args[0] = std::string(kBin) + "/" + args[0];
    const std::string logFile = dir_ + "/tools.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (uid_ && (::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int databases_ = 0;
};

}  // namespace pgtest
