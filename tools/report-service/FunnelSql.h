// The funnel and the dashboard as SQL, the same text for SQLite and PostgreSQL but for the form
// of the bound parameters. Each installation (GUID) has a row in `installations`, brought up
// to date in the transaction that stores each of its reports, in the order they arrive (one
// installation sends its reports one after the other); the funnel and the page aggregate those
// rows, and only counts come back. The filters select installations by their first report:
// its product build, its OS version, its time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Store.h"

namespace reportservice {

struct Bind {
  bool isInt = false;
  std::string text;
  int64_t number = 0;
};

struct Sql {
  std::string text;
  std::vector<Bind> binds;
};

// How parameter N is written: "?N" (SQLite) or "$N::text"/"$N::bigint" (PostgreSQL).
enum class ParamStyle { kQuestion, kDollar };

// The migration that adds `installations` and fills it from the stored reports.
std::string InstallationsMigration();

// Brings an installation's row up to date with one report: parameters guid, received_ms,
// product build, OS version, step.
std::string CountInstallationSql(ParamStyle style);

// One row: installations, opened, reached install, installed, found installed, retried, quit
// before finishing, and the median step1 -> step3 in milliseconds.
Sql FunnelSql(const FunnelFilter& filter, ParamStyle style);

// Rows of (product build, day, OS version) followed by the same seven counts.
Sql DashboardSql(const FunnelFilter& filter, ParamStyle style);

using Row = std::vector<std::optional<std::string>>;

// The seven counts from `row` starting at column `at`; the median from column at + 7 when
// `withMedian`.
Funnel FunnelOfRow(const Row& row, std::size_t at, bool withMedian);

// The dashboard's figures from the rows of DashboardSql.
DashboardData DashboardOfRows(const std::vector<Row>& rows);

// A store whose reads are these statements: each kind gives how its statements run.
class SqlStore : public Store {
 public:
  bool funnel(const FunnelFilter& filter, Funnel& out, std::string& error) override;
  bool dashboard(const FunnelFilter& filter, DashboardData& out, std::string& error) override;
  bool reportsOf(const std::string& guid, std::vector<StoredReport>& out,
                 std::string& error) override;

 protected:
  explicit SqlStore(ParamStyle style) : style_(style) {}
  // Runs `sql` with its bindings; every column as text, NULL as none.
  virtual bool query(const Sql& sql, std::vector<Row>& rows, std::string& error) = 0;

 private:
  ParamStyle style_;
};

}  // namespace reportservice
