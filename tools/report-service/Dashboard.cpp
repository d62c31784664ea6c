#include "Dashboard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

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

const char kStyle[] =
    "<style>body{font-family:sans-serif;margin:2em;color:#222}h2{margin-top:1.5em}"
    "svg text{font-size:12px}table{border-collapse:collapse}td,th{padding:2px 8px;"
    "text-align:left}</style>";

std::string Head(const char* title) {
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
         "</title>" + kStyle + "</head><body>";
}

std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Horizontal bars, one per (label, count), scaled to the largest; `base` gives the percentage.
std::string Bars(const std::vector<std::pair<std::string, uint64_t>>& bars, uint64_t base) {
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

std::string DashboardPage(const DashboardData& data) {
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
  page += "<h1>Installations</h1><p>" + std::to_string(total.installations) +
          " installations.</p><h2>Funnel, all builds</h2>" + funnelBars(total);
  page += "<h2>Drop-off per stage</h2><table><tr><th>stage</th><th>left</th><th>of</th></tr>";
  const auto dropRow = [&](const char* stage, uint64_t from, uint64_t to) {
    const uint64_t left = from - std::min(from, to);
    page += std::string("<tr><td>") + stage + "</td><td>" + std::to_string(left) + "</td><td>" +
            Percent(left, from) + "</td></tr>";
  };
  dropRow("opened &rarr; reached install", total.opened, total.reachedInstall);
  dropRow("reached install &rarr; installed", total.reachedInstall, total.installed);
  page += "</table>";
  for (const auto& [build, funnel] : data.perBuild)
    page += "<h2>Product build " + HtmlEscape(build) + "</h2>" + funnelBars(funnel);
  std::vector<std::pair<std::string, uint64_t>> days;
  for (const auto& [day, count] : data.perDay) days.emplace_back(Day(day), count);
  page += "<h2>Installations per day</h2>" + Bars(days, total.installations);
  page += "<h2>Top OS versions</h2>" + Bars(data.topOs, total.installations);
  return page + "</body></html>";
}

std::string SignInPage(bool failed) {
  return Head("Sign in") + "<h1>Sign in</h1>" +
         (failed ? "<p>That token is not the dashboard's.</p>" : "") +
         "<form method=\"post\" action=\"/signin\"><label>Token <input type=\"password\" "
         "name=\"token\" autocomplete=\"current-password\"></label> <button>Sign in</button>"
         "</form></body></html>";
}

}  // namespace reportservice
