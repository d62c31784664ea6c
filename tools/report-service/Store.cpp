#include "Store.h"

#include <sqlite3.h>

#include <memory>

namespace reportservice {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement Prepare(sqlite3* db, const char* sql, std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return Statement();
  }
  return Statement(s);
}

void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(s, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s, index);
}

std::optional<std::string> ColumnText(sqlite3_stmt* s, int index) {
  if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  const int bytes = sqlite3_column_bytes(s, index);
  return std::string(text ? text : "", static_cast<std::size_t>(bytes));
}

// The migrations, one per version; version N is reached by running step N-1.
const char* const kMigrations[] = {
    "CREATE TABLE reports ("
    " id INTEGER PRIMARY KEY,"
    " received_ms INTEGER NOT NULL,"
    " sender TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " guid TEXT, machine_id TEXT, step TEXT, product_build TEXT, os_version TEXT,"
    " pid TEXT, vid TEXT, lid TEXT, oem TEXT, package_language TEXT,"
    " check_update_edition TEXT);"
    "CREATE INDEX reports_by_guid ON reports (guid, received_ms, id);"
    "CREATE INDEX reports_by_time ON reports (received_ms);"
    "CREATE TABLE rejected (reason TEXT PRIMARY KEY, count INTEGER NOT NULL);",
};

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close_v2(db_);
}

bool Store::exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Store::open(const std::string& file, int busyTimeoutMs, std::string& error) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    error = db_ ? sqlite3_errmsg(db_) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  if (!exec("PRAGMA journal_mode=WAL;", error) || !exec("PRAGMA synchronous=NORMAL;", error))
    return false;
  if (!exec("BEGIN IMMEDIATE;", error)) return false;
  bool ok = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);", error);
  int version = 0;
  if (ok) {
    Statement s = Prepare(db_, "SELECT version FROM schema_version;", error);
    ok = s != nullptr;
    if (ok && sqlite3_step(s.get()) == SQLITE_ROW) version = sqlite3_column_int(s.get(), 0);
  }
  if (ok && version > kSchemaVersion) {
    error = "the store's schema version " + std::to_string(version) +
            " is newer than this service's " + std::to_string(kSchemaVersion);
    ok = false;
  }
  for (int v = version; ok && v < kSchemaVersion; ++v)
    ok = exec(kMigrations[v], error);
  if (ok && version < kSchemaVersion) {
    ok = exec("DELETE FROM schema_version;", error);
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
    exec("ROLLBACK;", ignored);
    return false;
  }
  return exec("COMMIT;", error);
}

StoreResult Store::addReport(int64_t receivedMs, const std::string& sender, const Report& r,
                             std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s = Prepare(db_,
                        "INSERT INTO reports (received_ms, sender, text, guid, machine_id, step,"
                        " product_build, os_version, pid, vid, lid, oem, package_language,"
                        " check_update_edition) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                        error);
  if (!s) return StoreResult::kUnavailable;
  sqlite3_bind_int64(s.get(), 1, receivedMs);
  BindText(s.get(), 2, sender);
  BindText(s.get(), 3, r.text);
  const std::optional<std::string>* columns[] = {
      &r.guid, &r.machineId, &r.step, &r.productBuild, &r.osVersion,
      &r.pid,  &r.vid,       &r.lid,  &r.oem, &r.packageLanguage, &r.checkUpdateEdition};
  int index = 4;
  for (const auto* c : columns) BindText(s.get(), index++, *c);
  // Outside a transaction the insert commits on its own: SQLITE_DONE means committed.
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return StoreResult::kUnavailable;
  }
  return StoreResult::kOk;
}

StoreResult Store::countRejection(Rejection reason, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s = Prepare(db_,
                        "INSERT INTO rejected (reason, count) VALUES (?, 1)"
                        " ON CONFLICT (reason) DO UPDATE SET count = count + 1;",
                        error);
  if (!s) return StoreResult::kUnavailable;
  BindText(s.get(), 1, std::string(RejectionName(reason)));
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return StoreResult::kUnavailable;
  }
  return StoreResult::kOk;
}

bool Store::deleteReceivedBefore(int64_t cutoffMs, int64_t& deleted, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s = Prepare(db_, "DELETE FROM reports WHERE received_ms < ?;", error);
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, cutoffMs);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  deleted = sqlite3_changes64(db_);
  return true;
}

namespace {

// The installations the filter keeps: one of their reports matches it (then all their steps
// are read). Parameters 1 to 4, bound by BindFilter.
const char kFilteredGuids[] =
    "guid IN (SELECT guid FROM reports WHERE guid IS NOT NULL"
    " AND (?1 IS NULL OR product_build = ?1)"
    " AND (?2 IS NULL OR os_version = ?2)"
    " AND (?3 IS NULL OR received_ms >= ?3)"
    " AND (?4 IS NULL OR received_ms < ?4))";

void BindFilter(sqlite3_stmt* s, const FunnelFilter& f) {
  BindText(s, 1, f.productBuild);
  BindText(s, 2, f.osVersion);
  if (f.sinceMs) sqlite3_bind_int64(s, 3, *f.sinceMs);
  if (f.untilMs) sqlite3_bind_int64(s, 4, *f.untilMs);
}

}  // namespace

bool Store::funnelRows(const FunnelFilter& f, std::vector<StepRow>& rows, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  // An installation counts when one of its reports matches; all its steps are then read.
  Statement s = Prepare(db_,
                        (std::string("SELECT guid, step, received_ms FROM reports WHERE ") +
                         kFilteredGuids + " AND step IS NOT NULL ORDER BY guid, received_ms, id;")
                            .c_str(),
                        error);
  if (!s) return false;
  BindFilter(s.get(), f);
  rows.clear();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    rows.push_back(StepRow{*ColumnText(s.get(), 0), *ColumnText(s.get(), 1),
                           sqlite3_column_int64(s.get(), 2)});
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool Store::dashboardRows(const FunnelFilter& f, std::vector<DashboardRow>& rows,
                          std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s = Prepare(db_,
                        (std::string("SELECT guid, step, received_ms, product_build, os_version"
                                     " FROM reports WHERE ") +
                         kFilteredGuids + " AND step IS NOT NULL ORDER BY guid, received_ms, id;")
                            .c_str(),
                        error);
  if (!s) return false;
  BindFilter(s.get(), f);
  rows.clear();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    rows.push_back(DashboardRow{StepRow{*ColumnText(s.get(), 0), *ColumnText(s.get(), 1),
                                        sqlite3_column_int64(s.get(), 2)},
                                ColumnText(s.get(), 3), ColumnText(s.get(), 4)});
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool Store::reportsOf(const std::string& guid, std::vector<StoredReport>& out,
                      std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s = Prepare(db_,
                        "SELECT id, received_ms, sender, text, guid, machine_id, step,"
                        " product_build, os_version, pid, vid, lid, oem, package_language,"
                        " check_update_edition FROM reports WHERE guid = ?"
                        " ORDER BY received_ms, id;",
                        error);
  if (!s) return false;
  BindText(s.get(), 1, guid);
  out.clear();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    StoredReport r;
    r.id = sqlite3_column_int64(s.get(), 0);
    r.receivedMs = sqlite3_column_int64(s.get(), 1);
    r.sender = ColumnText(s.get(), 2).value_or("");
    r.report.text = ColumnText(s.get(), 3).value_or("");
    std::optional<std::string>* columns[] = {
        &r.report.guid, &r.report.machineId, &r.report.step, &r.report.productBuild,
        &r.report.osVersion, &r.report.pid, &r.report.vid, &r.report.lid, &r.report.oem,
        &r.report.packageLanguage, &r.report.checkUpdateEdition};
    int index = 4;
    for (auto* c : columns) *c = ColumnText(s.get(), index++);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

}  // namespace reportservice
