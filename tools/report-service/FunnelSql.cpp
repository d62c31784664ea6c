#include "FunnelSql.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace reportservice {

namespace {

std::string Param(int index, bool isInt, ParamStyle style) {
  std::string out(style == ParamStyle::kQuestion ? "?" : "$");
  out += std::to_string(index);
  if (style == ParamStyle::kDollar) out += isInt ? "::bigint" : "::text";
  return out;
}

// g: one row per installation from its reports. f: what that installation counts as. Two
// cases look at the order of the reports, (received_ms, id), beyond what one pass gives: the
// quit reports after the last install step (the plain wizard that found the product
// installed), and the first launch step after the first opened step when a launch step came
// no later than it. Used once, to fill the installations of a store made before they were kept.
const char kFromReports[] =
    "WITH g AS (SELECT guid,"
    " MIN(received_ms) AS first_ms, MAX(received_ms) AS last_ms,"
    " MIN(CASE WHEN step = 'Install-step1' THEN received_ms END) AS opened_at,"
    " SUM(CASE WHEN step = 'Install-step2' THEN 1 ELSE 0 END) AS installs,"
    " MAX(CASE WHEN step = 'Install-step2' THEN received_ms END) AS last_install_at,"
    " MIN(CASE WHEN step = 'Install-step3' THEN received_ms END) AS first_installed_at,"
    " SUM(CASE WHEN step = 'Install-step999' THEN 1 ELSE 0 END) AS quits,"
    " (SELECT fr.id FROM reports fr WHERE fr.guid = reports.guid"
    "  ORDER BY fr.received_ms, fr.id LIMIT 1) AS first_id"
    " FROM reports WHERE guid IS NOT NULL AND step IS NOT NULL GROUP BY guid),"
    " f AS (SELECT g.*,"
    " CASE WHEN installs = 0 THEN quits ELSE"
    "  (SELECT COUNT(*) FROM reports q WHERE q.guid = g.guid AND q.step = 'Install-step999'"
    "   AND (q.received_ms > g.last_install_at OR (q.received_ms = g.last_install_at AND"
    "   q.id > (SELECT MAX(i.id) FROM reports i WHERE i.guid = g.guid"
    "   AND i.step = 'Install-step2' AND i.received_ms = g.last_install_at)))) END"
    "  AS quits_after_install,"
    " CASE WHEN opened_at IS NULL OR first_installed_at IS NULL THEN NULL"
    "  WHEN first_installed_at > opened_at THEN first_installed_at - opened_at"
    "  ELSE (SELECT MIN(l.received_ms) FROM reports l WHERE l.guid = g.guid"
    "   AND l.step = 'Install-step3' AND (l.received_ms > g.opened_at OR"
    "   (l.received_ms = g.opened_at AND l.id > (SELECT MIN(o.id) FROM reports o"
    "   WHERE o.guid = g.guid AND o.step = 'Install-step1'"
    "   AND o.received_ms = g.opened_at)))) - opened_at END AS to_installed"
    " FROM g)"
    " INSERT INTO installations (guid, first_ms, last_ms, product_build, os_version, opened_at,"
    " installs, installed, to_installed, quits, quits_after_install)"
    " SELECT f.guid, first_ms, last_ms, fr.product_build, fr.os_version, opened_at, installs,"
    " CASE WHEN first_installed_at IS NULL THEN 0 ELSE 1 END, to_installed, quits,"
    " quits_after_install FROM f JOIN reports fr ON fr.id = f.first_id";

std::string Where(const FunnelFilter& f, ParamStyle style, std::vector<Bind>& binds) {
  std::string where;
  const auto add = [&](const char* condition, Bind bind) {
    binds.push_back(std::move(bind));
    where += std::string(where.empty() ? " WHERE " : " AND ") + condition +
             Param(static_cast<int>(binds.size()), binds.back().isInt, style);
  };
  if (f.productBuild) add("product_build = ", Bind{false, *f.productBuild, 0});
  if (f.osVersion) add("os_version = ", Bind{false, *f.osVersion, 0});
  if (f.sinceMs) add("first_ms >= ", Bind{true, {}, *f.sinceMs});
  if (f.untilMs) add("first_ms < ", Bind{true, {}, *f.untilMs});
  return where;
}

// Found installed: the plain wizard's notice, two quit reports after the install step and no
// launch step.
#define SW_FOUND "(installed = 0 AND installs > 0 AND quits_after_install >= 2)"
const char kCounts[] =
    " COUNT(*), COUNT(opened_at),"
    " SUM(CASE WHEN installs > 0 THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN installed = 1 OR " SW_FOUND " THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN " SW_FOUND " THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN installs > 1 THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN quits > 0 AND installed = 0 AND NOT " SW_FOUND " THEN 1 ELSE 0 END)";
#undef SW_FOUND

uint64_t Count(const std::optional<std::string>& c) {
  return c ? std::strtoull(c->c_str(), nullptr, 10) : 0;
}

}  // namespace

const char kInstallationsTable[] =
    "CREATE TABLE installations ("
    " guid TEXT PRIMARY KEY,"
    " first_ms BIGINT NOT NULL, last_ms BIGINT NOT NULL,"
    " product_build TEXT, os_version TEXT,"
    " opened_at BIGINT,"
    " installs BIGINT NOT NULL,"
    " installed INTEGER NOT NULL,"
    " to_installed BIGINT,"
    " quits BIGINT NOT NULL,"
    " quits_after_install BIGINT NOT NULL);"
    "CREATE INDEX installations_by_time ON installations (first_ms);"
    "CREATE INDEX installations_by_duration ON installations (to_installed);"
    // The page's groups read from this index alone, in its order.
    "CREATE INDEX installations_by_page ON installations (product_build,"
    " (first_ms / 86400000), os_version, opened_at, installs, installed, quits,"
    " quits_after_install);";

std::string InstallationsMigration() {
  return std::string(kInstallationsTable) + kFromReports + ";";
}

const char kCountInstallation[] =
    "INSERT INTO installations (guid, first_ms, last_ms, product_build, os_version, opened_at,"
    " installs, installed, to_installed, quits, quits_after_install)"
    " VALUES (?1, ?2, ?2, ?3, ?4, CASE WHEN ?5 = 'Install-step1' THEN ?2 END,"
    " CASE WHEN ?5 = 'Install-step2' THEN 1 ELSE 0 END,"
    " CASE WHEN ?5 = 'Install-step3' THEN 1 ELSE 0 END, NULL,"
    " CASE WHEN ?5 = 'Install-step999' THEN 1 ELSE 0 END,"
    " CASE WHEN ?5 = 'Install-step999' THEN 1 ELSE 0 END)"
    " ON CONFLICT (guid) DO UPDATE SET"
    " last_ms = CASE WHEN excluded.last_ms > installations.last_ms THEN excluded.last_ms"
    "  ELSE installations.last_ms END,"
    " opened_at = COALESCE(installations.opened_at, excluded.opened_at),"
    " installs = installations.installs + excluded.installs,"
    " installed = CASE WHEN excluded.installed = 1 THEN 1 ELSE installations.installed END,"
    " to_installed = CASE WHEN excluded.installed = 1 AND installations.to_installed IS NULL"
    "  AND installations.opened_at IS NOT NULL"
    "  THEN excluded.last_ms - installations.opened_at ELSE installations.to_installed END,"
    " quits = installations.quits + excluded.quits,"
    " quits_after_install = CASE WHEN excluded.installs = 1 THEN 0"
    "  ELSE installations.quits_after_install + excluded.quits END";

std::string CountInstallationSql(ParamStyle style) {
  if (style == ParamStyle::kQuestion) return kCountInstallation;
  // The same statement with PostgreSQL's typed parameters.
  static const char* const kTypes[] = {"text", "bigint", "text", "text", "text"};
  std::string out;
  for (const char* c = kCountInstallation; *c; ++c) {
    if (*c == '?' && c[1] >= '1' && c[1] <= '5') {
      out += std::string("$") + c[1] + "::" + kTypes[c[1] - '1'];
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

Sql FunnelSql(const FunnelFilter& filter, ParamStyle style) {
  Sql out;
  const std::string where = Where(filter, style, out.binds);
  const std::string durations =
      "installations" + where + (where.empty() ? " WHERE" : " AND") + " to_installed IS NOT NULL";
  out.text = "SELECT" + std::string(kCounts) +
             ", (SELECT AVG(d) FROM (SELECT to_installed AS d FROM " + durations +
             " ORDER BY to_installed LIMIT 2 - (SELECT COUNT(*) FROM " + durations +
             ") % 2 OFFSET ((SELECT COUNT(*) FROM " + durations + ") - 1) / 2) m)"
             " FROM installations" + where;
  return out;
}

Sql DashboardSql(const FunnelFilter& filter, ParamStyle style) {
  Sql out;
  const std::string where = Where(filter, style, out.binds);
  out.text = "SELECT product_build, first_ms / 86400000, os_version," + std::string(kCounts) +
             " FROM installations" + where + " GROUP BY product_build, first_ms / 86400000,"
             " os_version";
  return out;
}

Funnel FunnelOfRow(const Row& row, std::size_t at, bool withMedian) {
  Funnel f;
  if (row.size() < at + 7 + (withMedian ? 1 : 0)) return f;
  f.installations = Count(row[at]);
  f.opened = Count(row[at + 1]);
  f.reachedInstall = Count(row[at + 2]);
  f.installed = Count(row[at + 3]);
  f.foundInstalled = Count(row[at + 4]);
  f.retried = Count(row[at + 5]);
  f.quit = Count(row[at + 6]);
  if (withMedian && row[at + 7])
    f.medianSecondsToInstalled = std::strtod(row[at + 7]->c_str(), nullptr) / 1000.0;
  return f;
}

DashboardData DashboardOfRows(const std::vector<Row>& rows) {
  DashboardData out;
  std::map<std::string, Funnel> perBuild;
  std::map<int64_t, uint64_t> perDay;
  std::map<std::string, uint64_t> perOs;
  const auto add = [](Funnel& into, const Funnel& f) {
    into.installations += f.installations;
    into.opened += f.opened;
    into.reachedInstall += f.reachedInstall;
    into.installed += f.installed;
    into.foundInstalled += f.foundInstalled;
    into.retried += f.retried;
    into.quit += f.quit;
  };
  for (const Row& row : rows) {
    if (row.size() < 10) continue;
    const Funnel f = FunnelOfRow(row, 3, false);
    add(out.total, f);
    add(perBuild[row[0].value_or("(none)")], f);
    perDay[row[1] ? std::strtoll(row[1]->c_str(), nullptr, 10) : 0] += f.installations;
    perOs[row[2].value_or("(none)")] += f.installations;
  }
  out.perBuild.assign(perBuild.begin(), perBuild.end());
  out.perDay.assign(perDay.begin(), perDay.end());
  out.topOs.assign(perOs.begin(), perOs.end());
  std::stable_sort(out.topOs.begin(), out.topOs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.topOs.size() > DashboardData::kTopOs) out.topOs.resize(DashboardData::kTopOs);
  return out;
}

bool SqlStore::funnel(const FunnelFilter& filter, Funnel& out, std::string& error) {
  std::vector<Row> rows;
  if (!query(FunnelSql(filter, style_), rows, error)) return false;
  out = rows.empty() ? Funnel{} : FunnelOfRow(rows.front(), 0, true);
  return true;
}

bool SqlStore::dashboard(const FunnelFilter& filter, DashboardData& out, std::string& error) {
  std::vector<Row> rows;
  if (!query(DashboardSql(filter, style_), rows, error)) return false;
  out = DashboardOfRows(rows);
  return true;
}

bool SqlStore::reportsOf(const std::string& guid, std::vector<StoredReport>& out,
                         std::string& error) {
  Sql sql;
  sql.text =
      "SELECT id, received_ms, sender, text, guid, machine_id, step, product_build,"
      " os_version, pid, vid, lid, oem, package_language, check_update_edition"
      " FROM reports WHERE guid = " + Param(1, false, style_) + " ORDER BY received_ms, id";
  sql.binds.push_back(Bind{false, guid, 0});
  std::vector<Row> rows;
  if (!query(sql, rows, error)) return false;
  out.clear();
  for (Row& row : rows) {
    StoredReport r;
    r.id = std::stoll(row[0].value_or("0"));
    r.receivedMs = std::stoll(row[1].value_or("0"));
    r.sender = row[2].value_or("");
    r.report.text = row[3].value_or("");
    std::optional<std::string>* columns[] = {
        &r.report.guid, &r.report.machineId, &r.report.step, &r.report.productBuild,
        &r.report.osVersion, &r.report.pid, &r.report.vid, &r.report.lid, &r.report.oem,
        &r.report.packageLanguage, &r.report.checkUpdateEdition};
    std::size_t index = 4;
    for (auto* c : columns) *c = std::move(row[index++]);
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace reportservice
