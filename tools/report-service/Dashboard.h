// The dashboard page: the install funnel as SVG bars per product build, installations per
// day and the top OS versions, drawn here as text. Every value that comes from a report is
// HTML-escaped; the page loads nothing from elsewhere.
#pragma once

#include <string>
#include <vector>

#include "Store.h"

namespace reportservice {

std::string HtmlEscape(const std::string& text);

std::string DashboardPage(const DashboardData& data);
std::string SignInPage(bool failed);

}  // namespace reportservice
