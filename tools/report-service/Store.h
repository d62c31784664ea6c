// The report store: the schema made and migrated at open (schema_version), one row per
// accepted report, the rejected counters per reason, and the reads of the funnel, the
// dashboard and one installation, each aggregated by the database. Two implementations, on
// SQLite and on PostgreSQL, with the same tables and columns. Every statement binds its values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Report.h"

namespace reportservice {

enum class StoreResult { kOk, kUnavailable };

struct StoredReport {
  int64_t id = 0;
  int64_t receivedMs = 0;
  std::string sender;
  Report report;
};

// What the writer hands to the store: an accepted report, or a refused body's reason.
struct Entry {
  Rejection rejection = Rejection::kNone;  // kNone: `report` is to be stored
  int64_t receivedMs = 0;
  std::string sender;
  Report report;
};

struct FunnelFilter {
  std::optional<std::string> productBuild, osVersion;
  std::optional<int64_t> sinceMs, untilMs;
};

// The page's figures: the funnel of all installations, per product build (the build of an
// installation's first report), installations per day (UTC day of the first report) and per
// OS version (of the first report), the latter at most `kTopOs`, the most frequent first.
struct DashboardData {
  Funnel total;
  std::vector<std::pair<std::string, Funnel>> perBuild;
  std::vector<std::pair<int64_t, uint64_t>> perDay;  // days since 1970-01-01
  std::vector<std::pair<std::string, uint64_t>> topOs;
  static constexpr std::size_t kTopOs = 10;
};

class Store {
 public:
  virtual ~Store() = default;

  // Writes every entry in one transaction: the reports as rows, the rejections added to their
  // counters. kOk only once that transaction is committed; nothing of it is kept otherwise.
  virtual StoreResult addBatch(const std::vector<const Entry*>& entries, std::string& error) = 0;

  // Deletes the reports received before `cutoffMs`; their count in `deleted`.
  virtual bool deleteReceivedBefore(int64_t cutoffMs, int64_t& deleted, std::string& error) = 0;

  virtual bool funnel(const FunnelFilter& filter, Funnel& out, std::string& error) = 0;
  virtual bool dashboard(const FunnelFilter& filter, DashboardData& out, std::string& error) = 0;
  virtual bool reportsOf(const std::string& guid, std::vector<StoredReport>& out,
                         std::string& error) = 0;

  static constexpr int kSchemaVersion = 2;
};

// `sqlite:FILE` or a PostgreSQL connection URI (postgresql://… or postgres://…), opened and
// brought to the current schema. Null with a reason in `error`; `error` never holds a password.
std::unique_ptr<Store> OpenStore(const std::string& spec, int busyTimeoutMs, std::string& error);

// Whether `spec` names a store kind that OpenStore knows.
bool IsStoreSpec(const std::string& spec);

// `spec` as it may be logged: a password in a PostgreSQL URI (user:PASSWORD@ or a password=
// parameter) replaced by "***".
std::string StoreForLog(const std::string& spec);

}  // namespace reportservice
