/*
 * Turns stored report rows into one HTML page with inline SVG bars, and also supplies the sign-in
 * form. DashboardPage walks the rows once, gathering steps per build and for all builds, plus
 * installations per day and per OS version; ComputeFunnel turns steps into counts, and Bars draws
 * these. The rows must come grouped by guid with an installation's first report in front, because
 * that report decides its day, build and OS version. Bar labels and build names pass through
 * HtmlEscape on their way into the page.
 */
#include "Dashboard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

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
  // Starts at 1 so that an empty list or all-zero counts do not divide by zero below.
  uint64_t top = 1;
  for (const auto& b : bars) top = std::max(top, b.second);
  const int rowHeight = 22, labelWidth = 180, barWidth = 400;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                    std::to_string(labelWidth + barWidth + 140) + "\" height=\"" +
                    std::to_string(rowHeight * static_cast<int>(bars.size()) + 4) + "\">";
  int y = 2;
  for (const auto& [label, count] : bars) {
    // With counts 50 and 20 the bars are 400 and 160 wide, and the second one's figures start at
    // 180 + 160 + 6 = 346.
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

// The day is in UTC: 86400000 ms gives "1970-01-02".
std::string Day(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

}  // namespace

std::string DashboardPage(const std::vector<DashboardRow>& rows) {
  // Per installation: its first report's build, OS version and day.
  std::map<std::string, std::vector<StepRow>> byBuild;
  std::map<std::string, uint64_t> perDay, perOs;
  std::vector<StepRow> all;
  // One round per installation. The inner loop matches at least the row it starts on, so i moves
  // on each time; a guid that came back after another one would be counted again.
  for (std::size_t i = 0; i < rows.size();) {
    const DashboardRow& first = rows[i];
    const std::string build = first.productBuild.value_or("(none)");
    ++perDay[Day(first.step.receivedMs)];
    ++perOs[first.osVersion.value_or("(none)")];
    for (; i < rows.size() && rows[i].step.guid == first.step.guid; ++i) {
      // Filed under the build of the first report, even if a later row names another, so an
      // installation's steps stay in one funnel.
      byBuild[build].push_back(rows[i].step);
      all.push_back(rows[i].step);
    }
  }
  const auto funnelBars = [](const Funnel& f) {
    return Bars({{"opened", f.opened},
                 {"reached install", f.reachedInstall},
                 {"installed", f.installed},
                 {"retried", f.retried},
                 {"quit before finishing", f.quit}},
                f.opened);
  };
  std::string page = Head("Installations");
  const Funnel total = ComputeFunnel(all);
  page += "<h1>Installations</h1><p>" + std::to_string(total.installations) +
          " installations.</p><h2>Funnel, all builds</h2>" + funnelBars(total);
  page += "<h2>Drop-off per stage</h2><table><tr><th>stage</th><th>left</th><th>of</th></tr>";
  const auto dropRow = [&](const char* stage, uint64_t from, uint64_t to) {
    // The counts are unsigned: min makes 3 to 5 give 0 rather than wrap round. 10 to 7 gives 3, or
    // 30.0%.
    const uint64_t left = from - std::min(from, to);
    page += std::string("<tr><td>") + stage + "</td><td>" + std::to_string(left) + "</td><td>" +
            Percent(left, from) + "</td></tr>";
  };
  dropRow("opened &rarr; reached install", total.opened, total.reachedInstall);
  dropRow("reached install &rarr; installed", total.reachedInstall, total.installed);
  page += "</table>";
  for (const auto& [build, steps] : byBuild)
    page += "<h2>Product build " + HtmlEscape(build) + "</h2>" + funnelBars(ComputeFunnel(steps));
  // The map is sorted by its text keys, and year-month-day text sorts by date.
  std::vector<std::pair<std::string, uint64_t>> days(perDay.begin(), perDay.end());
  page += "<h2>Installations per day</h2>" + Bars(days, total.installations);
  std::vector<std::pair<std::string, uint64_t>> os(perOs.begin(), perOs.end());
  // Stable, so versions with equal counts keep the map's order by name; cutting to ten must come
  // after it.
  std::stable_sort(os.begin(), os.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (os.size() > 10) os.resize(10);
  page += "<h2>Top OS versions</h2>" + Bars(os, total.installations);
  return page + "</body></html>";
}

// The same form serves the first visit and a retry; a rejected token is not put back into it.
std::string SignInPage(bool failed) {
  return Head("Sign in") + "<h1>Sign in</h1>" +
         (failed ? "<p>That token is not the dashboard's.</p>" : "") +
         "<form method=\"post\" action=\"/signin\"><label>Token <input type=\"password\" "
         "name=\"token\" autocomplete=\"current-password\"></label> <button>Sign in</button>"
         "</form></body></html>";
}

}  // namespace reportservice
