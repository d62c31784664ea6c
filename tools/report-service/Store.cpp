/*
 * Keeps reports in a SQLite file and opens the store a spec names, handing PostgreSQL URIs on to
 * OpenPostgresStore. A batch goes through one write transaction that inserts the accepted reports,
 * brings `installations` up to date and adds to the counts of rejections, so the three change
 * together or not at all. The reads of SqlStore come in through query(), on a second connection
 * with its own lock. open() must succeed before any other call, as it makes both connections and
 * migrates the schema. The rest masks PostgreSQL passwords in error messages and in the spec as
 * logged.
 */
#include "Store.h"

#include <sqlite3.h>

#include <cctype>
#include <map>
#include <mutex>

#include "FunnelSql.h"
#include "PostgresStore.h"

namespace reportservice {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// An empty Statement means failure, with the reason in `error`. Only the first statement of `sql`
// is compiled, so texts holding several go through exec().
Statement Prepare(sqlite3* db, const char* sql, std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return Statement();
  }
  return Statement(s);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once. Callers depend on it: a plain std::string
// argument becomes a temporary optional that is gone before the statement is stepped.
void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(s, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s, index);
}

// The type is asked first because sqlite3_column_text may convert the value, and the byte count
// last because it then refers to that text. Integers come out as decimal text; taking the length
// from SQLite keeps a text with a NUL inside whole.
std::optional<std::string> ColumnText(sqlite3_stmt* s, int index) {
  if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  const int bytes = sqlite3_column_bytes(s, index);
  return std::string(text ? text : "", static_cast<std::size_t>(bytes));
}

// The migrations, one per version; version N is reached by running step N-1. The PostgreSQL
// store keeps the same tables, columns and indexes (PostgresStore.cpp).
std::string Migration(int step) {
  // Any step but 0 gives the installations migration, so a further version needs a branch of its
  // own here.
  if (step == 0)
    return "CREATE TABLE reports ("
           " id INTEGER PRIMARY KEY,"
           " received_ms INTEGER NOT NULL,"
           " sender TEXT NOT NULL,"
           " text TEXT NOT NULL,"
           " guid TEXT, machine_id TEXT, step TEXT, product_build TEXT, os_version TEXT,"
           " pid TEXT, vid TEXT, lid TEXT, oem TEXT, package_language TEXT,"
           " check_update_edition TEXT);"
           "CREATE INDEX reports_by_guid ON reports (guid, received_ms, id);"
           "CREATE INDEX reports_by_time ON reports (received_ms);"
           "CREATE TABLE rejected (reason TEXT PRIMARY KEY, count INTEGER NOT NULL);";
  return InstallationsMigration();
}

// SQLite in WAL mode: one connection that writes, one that reads (readers do not wait for
// the writer), each under its own lock.
class SqliteStore final : public SqlStore {
 public:
  SqliteStore() : SqlStore(ParamStyle::kQuestion) {}
  ~SqliteStore() override {
    if (reader_) sqlite3_close_v2(reader_);
    if (db_) sqlite3_close_v2(db_);
  }

  // Runs without the locks, since OpenStore hands the store out only after this has succeeded. The
  // reader is opened last, when the file is in WAL mode and has its tables.
  bool open(const std::string& file, int busyTimeoutMs, std::string& error) {
    if (!OpenHandle(file, busyTimeoutMs, db_, error)) return false;
    // SQLite opens a file it may not write read-only without a word; every report would then
    // be answered 503.
    if (sqlite3_db_readonly(db_, "main") == 1) {
      error = "the file cannot be written";
      return false;
    }
    // FULL: each commit is on disk before it returns (one fsync of the WAL per batch), so a
    // report answered 200 outlives a power failure too; NORMAL would leave that to the next
    // checkpoint.
    if (!exec(db_, "PRAGMA journal_mode=WAL;", error) ||
        !exec(db_, "PRAGMA synchronous=FULL;", error) || !migrate(error))
      return false;
    return OpenHandle(file, busyTimeoutMs, reader_, error);
  }

  StoreResult addBatch(const std::vector<const Entry*>& entries, std::string& error) override {
    std::lock_guard<std::mutex> lock(writeMu_);
    // IMMEDIATE takes SQLite's write lock at the start, so a wait for another process's writer
    // happens here, within the busy timeout, and not halfway through the batch.
    if (!exec(db_, "BEGIN IMMEDIATE;", error)) return StoreResult::kUnavailable;
    if (!writeAll(entries, error) || !exec(db_, "COMMIT;", error)) {
      // The rollback's own message goes to `ignored`, so the caller still gets the error that made
      // the batch fail.
      std::string ignored;
      exec(db_, "ROLLBACK;", ignored);
      return StoreResult::kUnavailable;
    }
    return StoreResult::kOk;
  }

  bool deleteReceivedBefore(int64_t cutoffMs, int64_t& deleted, std::string& error) override {
    std::lock_guard<std::mutex> lock(writeMu_);
    // An installation leaves the funnel with its last report.
    if (!exec(db_, "BEGIN IMMEDIATE;", error)) return false;
    bool ok = true;
    // The order matters for the result: `deleted` is overwritten by each statement, so the reports
    // must come last for it to count them. With 2 installations and 9 reports removed it is 2,
    // then 9. Both comparisons are strict: with a cutoff of 1000, a row at 999 goes and one at
    // 1000 stays.
    for (const char* sql : {"DELETE FROM installations WHERE last_ms < ?;",
                            "DELETE FROM reports WHERE received_ms < ?;"}) {
      Statement s = Prepare(db_, sql, error);
      ok = s != nullptr;
      if (!ok) break;
      sqlite3_bind_int64(s.get(), 1, cutoffMs);
      ok = sqlite3_step(s.get()) == SQLITE_DONE;
      if (!ok) {
        error = sqlite3_errmsg(db_);
        break;
      }
      deleted = sqlite3_changes64(db_);
    }
    if (!ok || !exec(db_, "COMMIT;", error)) {
      std::string ignored;
      exec(db_, "ROLLBACK;", ignored);
      return false;
    }
    return true;
  }

 private:
  // SQLite usually gives a handle even when opening fails. It stays in `h`, so its message can be
  // read here and the destructor closes it. NOMUTEX leaves out SQLite's own locking of a
  // connection, which is why each one needs its mutex in this class.
  static bool OpenHandle(const std::string& file, int busyTimeoutMs, sqlite3*& h,
                         std::string& error) {
    if (sqlite3_open_v2(file.c_str(), &h,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      error = h ? sqlite3_errmsg(h) : "out of memory";
      return false;
    }
    sqlite3_busy_timeout(h, busyTimeoutMs);
    return true;
  }

  static bool exec(sqlite3* h, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      error = message ? message : sqlite3_errmsg(h);
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // Reads the version, runs the missing steps and records the new version in one transaction. Of
  // two processes opening the same file, the second waits at BEGIN and then sees the version the
  // first one left; a step that fails leaves the schema as it was.
  bool migrate(std::string& error) {
    if (!exec(db_, "BEGIN IMMEDIATE;", error)) return false;
    bool ok =
        exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);", error);
    // A new file has an empty schema_version table, so the version stays 0 and every step runs.
    int version = 0;
    if (ok) {
      Statement s = Prepare(db_, "SELECT version FROM schema_version;", error);
      ok = s != nullptr;
      if (ok && sqlite3_step(s.get()) == SQLITE_ROW) version = sqlite3_column_int(s.get(), 0);
    }
    // A newer schema is refused before anything is changed, as this code does not know its tables.
    if (ok && version > kSchemaVersion) {
      error = "the store's schema version " + std::to_string(version) +
              " is newer than this service's " + std::to_string(kSchemaVersion);
      ok = false;
    }
    for (int v = version; ok && v < kSchemaVersion; ++v)
      ok = exec(db_, Migration(v).c_str(), error);
    // The old row is deleted before the insert so that the table keeps a single row, the one the
    // SELECT above reads.
    if (ok && version < kSchemaVersion) {
      ok = exec(db_, "DELETE FROM schema_version;", error);
      Statement s = Prepare(db_, "INSERT INTO schema_version (version) VALUES (?);", error);
      ok = ok && s != nullptr;
      if (ok) {
        sqlite3_bind_int(s.get(), 1, kSchemaVersion);
        ok = sqlite3_step(s.get()) == SQLITE_DONE;
        if (!ok) error = sqlite3_errmsg(db_);
      }
    }
    if (!ok) {
      std::string ignored;
      exec(db_, "ROLLBACK;", ignored);
      return false;
    }
    return exec(db_, "COMMIT;", error);
  }

  // Runs inside addBatch's transaction and leaves commit and rollback to it; false means that the
  // whole batch must be undone.
  bool writeAll(const std::vector<const Entry*>& entries, std::string& error) {
    Statement insert;
    std::map<Rejection, int64_t> rejected;
    for (const Entry* e : entries) {
      if (e->rejection != Rejection::kNone) {
        // Rejections are tallied first, so three bodies refused for the same reason cost one
        // upsert that adds 3.
        ++rejected[e->rejection];
        continue;
      }
      // Prepared at the first accepted report and reused for the others; a batch of rejections
      // alone never needs it.
      if (!insert) {
        insert = Prepare(db_,
                         "INSERT INTO reports (received_ms, sender, text, guid, machine_id, step,"
                         " product_build, os_version, pid, vid, lid, oem, package_language,"
                         " check_update_edition) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                         error);
        if (!insert) return false;
      }
      sqlite3_stmt* s = insert.get();
      // A statement that has been stepped must be reset before it takes new bindings. The old
      // values survive a reset, so all 14 parameters are bound again for each report, missing ones
      // as NULL.
      sqlite3_reset(s);
      const Report& r = e->report;
      sqlite3_bind_int64(s, 1, e->receivedMs);
      BindText(s, 2, e->sender);
      BindText(s, 3, r.text);
      // The order must match the column list of the INSERT: these 11 fill parameters 4 to 14,
      // after the time, the sender and the text.
      const std::optional<std::string>* columns[] = {
          &r.guid, &r.machineId, &r.step, &r.productBuild, &r.osVersion,
          &r.pid,  &r.vid,       &r.lid,  &r.oem, &r.packageLanguage, &r.checkUpdateEdition};
      int index = 4;
      for (const auto* c : columns) BindText(s, index++, *c);
      if (sqlite3_step(s) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
      }
    }
    if (!countInstallations(entries, error)) return false;
    if (rejected.empty()) return true;
    Statement count = Prepare(db_,
                              "INSERT INTO rejected (reason, count) VALUES (?1, ?2)"
                              " ON CONFLICT (reason) DO UPDATE SET count = count + ?2;",
                              error);
    if (!count) return false;
    for (const auto& [reason, n] : rejected) {
      sqlite3_reset(count.get());
      BindText(count.get(), 1, std::string(RejectionName(reason)));
      sqlite3_bind_int64(count.get(), 2, n);
      if (sqlite3_step(count.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }

  // Takes the entries in batch order, because each statement builds on the row the previous one
  // left. A report without a GUID or a step is skipped here: it stays in `reports` but does not
  // count in the funnel.
  bool countInstallations(const std::vector<const Entry*>& entries, std::string& error) {
    Statement s;
    for (const Entry* e : entries) {
      const Report& r = e->report;
      if (e->rejection != Rejection::kNone || !r.guid || !r.step) continue;
      if (!s) {
        static const std::string sql = CountInstallationSql(ParamStyle::kQuestion);
        s = Prepare(db_, sql.c_str(), error);
        if (!s) return false;
      }
      sqlite3_reset(s.get());
      // The positions follow the parameter order that CountInstallationSql declares: guid, time,
      // product build, OS version, step.
      BindText(s.get(), 1, r.guid);
      sqlite3_bind_int64(s.get(), 2, e->receivedMs);
      BindText(s.get(), 3, r.productBuild);
      BindText(s.get(), 4, r.osVersion);
      BindText(s.get(), 5, r.step);
      if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }

  // Uses only the reading connection, so a long dashboard query does not hold up addBatch. When
  // stepping fails, `rows` may already hold part of the result, so it counts only when this
  // returns true.
  bool query(const Sql& sql, std::vector<Row>& rows, std::string& error) override {
    std::lock_guard<std::mutex> lock(readMu_);
    Statement s = Prepare(reader_, sql.text.c_str(), error);
    if (!s) return false;
    int index = 1;
    for (const Bind& b : sql.binds) {
      if (b.isInt)
        sqlite3_bind_int64(s.get(), index++, b.number);
      else
        BindText(s.get(), index++, b.text);
    }
    rows.clear();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(s.get()); ++i) row.push_back(ColumnText(s.get(), i));
      rows.push_back(std::move(row));
    }
    // The loop ends on anything that is not a row; only SQLITE_DONE means that the result is
    // complete.
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(reader_);
      return false;
    }
    return true;
  }

  sqlite3* db_ = nullptr;
  sqlite3* reader_ = nullptr;
  // writeMu_ guards db_ and readMu_ guards reader_. The error text belongs to the connection too,
  // so it is read while the lock is still held.
  std::mutex writeMu_, readMu_;
};

const char kSqlite[] = "sqlite:";

// rfind with position 0 can match only at the start, which makes it a prefix test.
bool IsPostgresSpec(const std::string& spec) {
  return spec.rfind("postgresql://", 0) == 0 || spec.rfind("postgres://", 0) == 0;
}

}  // namespace

bool IsStoreSpec(const std::string& spec) {
  // The size without the terminating NUL is 7, so "sqlite:" alone, with no file name, is refused.
  return (spec.rfind(kSqlite, 0) == 0 && spec.size() > sizeof kSqlite - 1) ||
         IsPostgresSpec(spec);
}

namespace {

// Decodes "p%40w" to "p@w". A '%' without two hex digits after it is copied as it stands, and the
// digit check keeps std::stoi from throwing.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Where the password of a PostgreSQL URI's authority, scheme://[user[:password]@]host… up to
// the first '/', '?' or '#', starts, and its length; none without one.
std::optional<std::pair<std::size_t, std::size_t>> AuthorityPassword(const std::string& uri) {
  // Counts on a URI that IsPostgresSpec has accepted, so "://" is there to be found.
  const std::size_t start = uri.find("://") + 3;
  std::size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  const std::size_t at = uri.rfind('@', end);
  if (at == std::string::npos || at < start) return std::nullopt;
  const std::size_t colon = uri.find(':', start);
  if (colon == std::string::npos || colon >= at) return std::nullopt;
  return std::make_pair(colon + 1, at - colon - 1);
}

// The password texts of a PostgreSQL URI (as written and decoded), which libpq may quote in
// its messages about a URI it cannot read.
std::vector<std::string> PasswordsOf(const std::string& uri) {
  std::vector<std::string> out;
  const std::size_t start = uri.find("://") + 3;
  if (const auto password = AuthorityPassword(uri))
    out.push_back(uri.substr(password->first, password->second));
  for (std::size_t q = uri.find("password=", start); q != std::string::npos;
       q = uri.find("password=", q + 1)) {
    const std::size_t from = q + 9;
    // For a value that runs to the end of the URI, find gives npos; the count is then far too
    // large and substr cuts it at the end.
    out.push_back(uri.substr(from, uri.find('&', from) - from));
  }
  // The count is fixed beforehand because the loop appends to the vector it reads.
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) out.push_back(PercentDecoded(out[i]));
  return out;
}

}  // namespace

std::unique_ptr<Store> OpenStore(const std::string& spec, int busyTimeoutMs, std::string& error) {
  if (IsPostgresSpec(spec)) {
    auto store = OpenPostgresStore(spec, error);
    for (const std::string& secret : PasswordsOf(spec)) {
      // An empty text matches at every position, so replacing it would never end.
      if (secret.empty()) continue;
      // The search goes on behind the inserted "***"; otherwise a password of "*" would be found
      // in its own mask again and again.
      for (std::size_t at = error.find(secret); at != std::string::npos;
           at = error.find(secret, at + 3))
        error.replace(at, secret.size(), "***");
    }
    return store;
  }
  if (!IsStoreSpec(spec)) {
    error = "not a store (sqlite:FILE or postgresql://…)";
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>();
  if (!store->open(spec.substr(sizeof kSqlite - 1), busyTimeoutMs, error)) return nullptr;
  return store;
}

// A SQLite spec is returned unchanged, as it holds only a file name. In a PostgreSQL URI the
// password is masked both in the authority and in the query.
std::string StoreForLog(const std::string& spec) {
  if (!IsPostgresSpec(spec)) return spec;
  std::string out = spec;
  const std::size_t start = out.find("://") + 3;
  if (const auto password = AuthorityPassword(out))
    out.replace(password->first, password->second, "***");
  // A password= parameter in the query.
  for (std::size_t q = out.find('?', start); q != std::string::npos && q < out.size();) {
    const std::size_t name = q + 1;
    std::size_t next = out.find('&', name);
    if (next == std::string::npos) next = out.size();
    if (out.compare(name, 9, "password=") == 0) {
      out.replace(name + 9, next - name - 9, "***");
      // The replacement may change the length, so the end is worked out anew: for
      // "?password=ab&x=1" with `name` at 17, the '&' moves from 28 to 29.
      next = name + 9 + 3;
    }
    q = next < out.size() ? next : std::string::npos;
  }
  return out;
}

}  // namespace reportservice
