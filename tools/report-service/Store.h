// The report store on SQLite: the schema made and migrated at open (schema_version), one row
// per accepted report, the rejected counters per reason, and the reads of the funnel and of
// one installation. Every statement binds its values. One connection, used under a lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dashboard.h"
#include "Report.h"

struct sqlite3;

namespace reportservice {

enum class StoreResult { kOk, kUnavailable };

struct StoredReport {
  int64_t id = 0;
  int64_t receivedMs = 0;
  std::string sender;
  Report report;
};

struct FunnelFilter {
  std::optional<std::string> productBuild, osVersion;
  std::optional<int64_t> sinceMs, untilMs;
};

class Store {
 public:
  ~Store();
  // Opens (creating it when missing) and brings the schema to the current version. False with
  // a reason in `error`.
  bool open(const std::string& file, int busyTimeoutMs, std::string& error);

  // The row is committed when kOk is answered.
  StoreResult addReport(int64_t receivedMs, const std::string& sender, const Report& report,
                        std::string& error);
  StoreResult countRejection(Rejection reason, std::string& error);

  // Deletes the reports received before `cutoffMs`; their count in `deleted`.
  bool deleteReceivedBefore(int64_t cutoffMs, int64_t& deleted, std::string& error);

  bool funnelRows(const FunnelFilter& filter, std::vector<StepRow>& rows, std::string& error);
  // The page's rows under the same filter as the funnel.
  bool dashboardRows(const FunnelFilter& filter, std::vector<DashboardRow>& rows,
                     std::string& error);
  bool reportsOf(const std::string& guid, std::vector<StoredReport>& out, std::string& error);

  static constexpr int kSchemaVersion = 1;

 private:
  bool exec(const char* sql, std::string& error);
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

}  // namespace reportservice
