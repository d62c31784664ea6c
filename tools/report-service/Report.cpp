#include "Report.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "RC4/Encrypt_RC4.h"
#include "platform/Utf8.h"

namespace reportservice {

const char* RejectionName(Rejection r) {
  switch (r) {
    case Rejection::kNone: return "none";
    case Rejection::kTooLarge: return "too_large";
    case Rejection::kNotHex: return "not_hex";
    case Rejection::kNotUtf8: return "not_utf8";
    case Rejection::kNotJson: return "not_json";
    case Rejection::kNotReport: return "not_report";
    case Rejection::kSlow: return "slow";
  }
  return "unknown";
}

namespace {

// The enciphered-text form: an even number of digits 0-9 and A-F.
bool IsCapitalHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// A member's value as a column: a string as it stands ("(null)", the wizard's text for a
// missing value, as no value), a number as its JSON text, null and anything else as no value.
Column ColumnOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s == "(null)") return std::nullopt;
    return s;
  }
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// The wizard writes a missing bare value as (null) without quotes; read it as null so such a
// report is still stored. Only outside strings, only as a whole value.
std::string BareNullsAsJson(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '(' && text.compare(i, 6, "(null)") == 0) {
      out += "null";
      i += 5;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

Rejection ReadReport(const std::string& body, const std::string& key, Report& out) {
  if (body.size() > kMaxBodyBytes) return Rejection::kTooLarge;
  if (!IsCapitalHex(body)) return Rejection::kNotHex;
  const std::unique_ptr<char[]> plain(Decrypt(body.c_str(), key.c_str()));
  if (!plain) return Rejection::kNotHex;
  // A NUL inside the text would end it early: no report holds one.
  if (std::strlen(plain.get()) != body.size() / 2) return Rejection::kNotUtf8;
  std::string text(plain.get());
  if (!platform::Utf8ToWideStrict(text)) return Rejection::kNotUtf8;
  // The text stays in `out` also when it is no report, for the collecting role.
  out = Report{};
  out.text = text;
  const nlohmann::json doc = nlohmann::json::parse(BareNullsAsJson(text), nullptr, false);
  if (doc.is_discarded()) return Rejection::kNotJson;
  if (!doc.is_object()) return Rejection::kNotReport;
  const auto info = doc.find("UserActivityInfo");
  const auto log = doc.find("UserActivityLog");
  if (info == doc.end() || log == doc.end() || !info->is_object() || !log->is_object())
    return Rejection::kNotReport;
  const auto name = log->find("Name");
  if (name == log->end() || !name->is_string()) return Rejection::kNotReport;

  out.guid = ColumnOf(*log, "GUID");
  if (!out.guid) out.guid = ColumnOf(*info, "GUID");
  out.machineId = ColumnOf(*info, "MachineID");
  out.step = ColumnOf(*log, "Name");
  out.productBuild = ColumnOf(*info, "ProductBuild");
  out.osVersion = ColumnOf(*info, "OS_Version");
  out.pid = ColumnOf(*log, "TargetPID");
  out.vid = ColumnOf(*log, "TargetVID");
  out.lid = ColumnOf(*log, "TargetLID");
  out.oem = ColumnOf(*log, "TargetOEM");
  out.packageLanguage = ColumnOf(*info, "PackageLanguageID");
  out.checkUpdateEdition = ColumnOf(*info, "CheckUpdateEdition");
  return Rejection::kNone;
}

Funnel ComputeFunnel(const std::vector<StepRow>& rows) {
  Funnel f;
  std::vector<double> toInstalled;
  std::size_t i = 0;
  while (i < rows.size()) {
    const std::string& guid = rows[i].guid;
    bool opened = false, installed = false, quit = false;
    uint64_t installs = 0;
    uint64_t quitsSinceInstallStep = 0;
    std::optional<int64_t> openedAt;
    std::optional<int64_t> installedAt;
    for (; i < rows.size() && rows[i].guid == guid; ++i) {
      const StepRow& r = rows[i];
      if (r.step == kStepOpened) {
        opened = true;
        if (!openedAt) openedAt = r.receivedMs;
      } else if (r.step == kStepInstall) {
        ++installs;
        quitsSinceInstallStep = 0;
      } else if (r.step == kStepInstalled) {
        installed = true;
        if (openedAt && !installedAt) installedAt = r.receivedMs;
      } else if (r.step == kStepQuit) {
        quit = true;
        ++quitsSinceInstallStep;
      }
    }
    // The plain wizard that finds the product installed shows its notice at the install step
    // and quits from there: one quit report from the notice and one from the termination,
    // with no launch step. A quit from anywhere else sends one.
    const bool foundInstalled = !installed && installs > 0 && quitsSinceInstallStep >= 2;
    if (foundInstalled) {
      installed = true;
      ++f.foundInstalled;
    }
    ++f.installations;
    if (opened) ++f.opened;
    if (installs > 0) ++f.reachedInstall;
    if (installed) ++f.installed;
    if (installs > 1) ++f.retried;
    if (quit && !installed) ++f.quit;
    if (openedAt && installedAt)
      toInstalled.push_back(static_cast<double>(*installedAt - *openedAt) / 1000.0);
  }
  if (!toInstalled.empty()) {
    std::sort(toInstalled.begin(), toInstalled.end());
    const std::size_t n = toInstalled.size();
    f.medianSecondsToInstalled =
        n % 2 ? toInstalled[n / 2] : (toInstalled[n / 2 - 1] + toInstalled[n / 2]) / 2.0;
  }
  return f;
}

}  // namespace reportservice
