// The dashboard page: the install funnel as SVG bars per product build, installations per
// day and the top OS versions, drawn here as text. Every value that comes from a report is
// HTML-escaped; the page loads nothing from elsewhere.
#pragma once

#include <string>
#include <vector>

#include "Store.h"

namespace reportservice {

std::string HtmlEscape(const std::string& text);

// The filter form's fields as the request gave them, shown back in the form (escaped).
struct FilterForm {
  std::string productBuild, since, until, os;
  std::string error;  // a field that could not be read, said above the page
};

std::string DashboardPage(const DashboardData& data, const FilterForm& form);
std::string SignInPage(bool failed);
// The pages' one inline style sheet as a Content-Security-Policy source ('sha256-…').
std::string StyleSource();

}  // namespace reportservice
