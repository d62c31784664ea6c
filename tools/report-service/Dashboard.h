// The dashboard page: the install funnel as SVG bars per product build, installations per
// day and the top OS versions, drawn here as text. Every value that comes from a report is
// HTML-escaped; the page loads nothing from elsewhere.
#pragma once

#include <string>
#include <vector>

#include "Report.h"

namespace reportservice {

// One stored step with the fields the page groups by.
struct DashboardRow {
  StepRow step;
  Column productBuild, osVersion;
};

std::string HtmlEscape(const std::string& text);

// `rows` sorted by guid, then time.
std::string DashboardPage(const std::vector<DashboardRow>& rows);
std::string SignInPage(bool failed);

}  // namespace reportservice
