#include "Dashboard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace reportservice {

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The style sheet's text, whose digest the pages' Content-Security-Policy names.
const char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:0;color:#1d2330;background:#f4f6fa}"
    "header{background:#23304a;color:#fff;padding:.8em 2em;display:flex;align-items:center;"
    "gap:1.5em}header h1{font-size:1.3em;margin:0;flex:1}header form{margin:0}"
    "main{padding:1em 2em;max-width:980px}"
    "section{background:#fff;border:1px solid #dde2ea;border-radius:6px;padding:.6em 1.2em;"
    "margin:1em 0}h2{font-size:1.05em;margin:.4em 0 .6em}"
    "svg text{font-size:12px;fill:#1d2330}table{border-collapse:collapse}"
    "td,th{padding:3px 10px;text-align:left;border-bottom:1px solid #eef0f4}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "form.filters{display:flex;flex-wrap:wrap;gap:.6em 1em;align-items:end}"
    "form.filters label{display:flex;flex-direction:column;font-size:.85em;color:#4a5368}"
    "form.filters input{width:9em}form.filters a{align-self:center}"
    "input{font:inherit;padding:3px 6px;border:1px solid #b9c1cf;border-radius:4px}"
    "button{font:inherit;padding:4px 12px;border-radius:4px;border:1px solid #23304a;"
    "background:#3d63b8;color:#fff;cursor:pointer}header button{background:#3a4a6d}"
    "a{color:#3d63b8}p.error{color:#a32020;font-weight:bold}"
    ".signin{max-width:420px;margin:4em auto;background:#fff;padding:1.5em 2em;"
    "border:1px solid #dde2ea;border-radius:6px}";

std::string Head(const char* title) {
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
         "</title><style>" + kStyle + "</style></head><body>";
}

// 1 of 3 gives "33.3%"; a whole of 0 gives "-" instead of a division by zero.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Horizontal bars, one per (label, count), scaled to the largest; `base` gives the percentage.
std::string Bars(const std::vector<std::pair<std::string, uint64_t>>& bars, uint64_t base) {
  if (bars.empty()) return "<p>No reports.</p>";
  uint64_t top = 1;
  for (const auto& b : bars) top = std::max(top, b.second);
  const int rowHeight = 22, labelWidth = 180, barWidth = 400;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                    std::to_string(labelWidth + barWidth + 140) + "\" height=\"" +
                    std::to_string(rowHeight * static_cast<int>(bars.size()) + 4) + "\">";
  int y = 2;
  for (const auto& [label, count] : bars) {
    const int width = static_cast<int>(static_cast<double>(barWidth) *
                                       static_cast<double>(count) / static_cast<double>(top));
    svg += "<text x=\"0\" y=\"" + std::to_string(y + 15) + "\">" + HtmlEscape(label) + "</text>";
    svg += "<rect x=\"" + std::to_string(labelWidth) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(width) + "\" height=\"18\" fill=\"#4a7bd0\"/>";
    svg += "<text x=\"" + std::to_string(labelWidth + width + 6) + "\" y=\"" +
           std::to_string(y + 15) + "\">" + std::to_string(count) + " (" +
           Percent(count, base) + ")</text>";
    y += rowHeight;
  }
  return svg + "</svg>";
}

std::string Day(int64_t day) {
  const std::time_t secs = static_cast<std::time_t>(day * 86400);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

}  // namespace

std::string StyleSource() {
  // The style is a constant: its digest is worked out once.
  static const std::string source = [] {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kStyle), sizeof kStyle - 1, digest);
    unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return std::string("'sha256-") + reinterpret_cast<const char*>(text) + "'";
  }();
  return source;
}

namespace {

std::string FilterFields(const FilterForm& form) {
  const auto field = [](const char* label, const char* name, const std::string& value,
                        const char* hint) {
    return std::string("<label>") + label + " <input name=\"" + name + "\" value=\"" +
           HtmlEscape(value) + "\" placeholder=\"" + hint + "\"></label>";
  };
  return "<section><form class=\"filters\" method=\"get\" action=\"/\">" +
         field("Product build", "product_build", form.productBuild, "any") +
         field("Since", "since", form.since, "YYYY-MM-DD") +
         field("Until", "until", form.until, "YYYY-MM-DD") +
         field("OS version", "os", form.os, "any") +
         "<button>Filter</button> <a href=\"/\">all reports</a></form>" +
         (form.error.empty() ? "" : "<p class=\"error\">" + HtmlEscape(form.error) + "</p>") +
         "</section>";
}

}  // namespace

std::string DashboardPage(const DashboardData& data, const FilterForm& form) {
  const auto funnelBars = [](const Funnel& f) {
    return Bars({{"opened", f.opened},
                 {"reached install", f.reachedInstall},
                 {"installed", f.installed},
                 {"retried", f.retried},
                 {"quit before finishing", f.quit}},
                f.opened);
  };
  std::string page = Head("Installations");
  const Funnel& total = data.total;
  page += "<header><h1>Installations</h1><form method=\"post\" action=\"/signout\">"
          "<button>Sign out</button></form></header><main>" +
          FilterFields(form);
  // The whole funnel as numbers too, each with an id of its own.
  page += "<section><h2>Funnel</h2><p><span id=\"count-installations\">" +
          std::to_string(total.installations) + "</span> installations.</p><table>";
  const auto countRow = [&](const char* id, const char* stage, uint64_t count) {
    page += std::string("<tr><th>") + stage + "</th><td class=\"n\" id=\"count-" + id + "\">" +
            std::to_string(count) + "</td><td class=\"n\">" + Percent(count, total.opened) +
            "</td></tr>";
  };
  countRow("opened", "opened", total.opened);
  countRow("reached_install", "reached install", total.reachedInstall);
  countRow("installed", "installed", total.installed);
  countRow("retried", "retried", total.retried);
  countRow("quit_before_finishing", "quit before finishing", total.quit);
  page += "</table>" + funnelBars(total) + "</section>";
  page += "<section><h2>Drop-off per stage</h2><table><tr><th>stage</th><th>left</th>"
          "<th>of</th></tr>";
  const auto dropRow = [&](const char* stage, uint64_t from, uint64_t to) {
    const uint64_t left = from - std::min(from, to);
    page += std::string("<tr><td>") + stage + "</td><td class=\"n\">" + std::to_string(left) +
            "</td><td class=\"n\">" + Percent(left, from) + "</td></tr>";
  };
  dropRow("opened &rarr; reached install", total.opened, total.reachedInstall);
  dropRow("reached install &rarr; installed", total.reachedInstall, total.installed);
  page += "</table></section>";
  for (const auto& [build, funnel] : data.perBuild)
    page += "<section><h2>Product build " + HtmlEscape(build) + "</h2>" + funnelBars(funnel) +
            "</section>";
  std::vector<std::pair<std::string, uint64_t>> days;
  for (const auto& [day, count] : data.perDay) days.emplace_back(Day(day), count);
  page += "<section><h2>Installations per day</h2>" + Bars(days, total.installations) +
          "</section>";
  page += "<section><h2>Top OS versions</h2>" + Bars(data.topOs, total.installations) +
          "</section>";
  return page + "</main></body></html>";
}

std::string SignInPage(bool failed) {
  return Head("Sign in") + "<div class=\"signin\"><h1>Sign in</h1>" +
         (failed ? "<p class=\"error\">That token is not the dashboard's.</p>" : "") +
         "<form method=\"post\" action=\"/signin\"><label>Token <input type=\"password\" "
         "name=\"token\" autocomplete=\"current-password\"></label> <button>Sign in</button>"
         "</form></div></body></html>";
}

}  // namespace reportservice
