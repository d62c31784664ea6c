#include "Collect.h"

#include <iostream>

#include <nlohmann/json.hpp>

namespace reportservice {

bool CollectFile::open(const std::string& path) {
  if (path == "-") {
    out_ = &std::cout;
    return true;
  }
  file_.open(path, std::ios::app);
  if (!file_) return false;
  out_ = &file_;
  return true;
}

void CollectFile::write(const std::string& received, const std::optional<std::string>& contentType,
                        const std::optional<std::string>& contentLength, std::size_t bodyBytes,
                        const std::string& text) {
  const auto orNull = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json line;
  line["received"] = received;
  line["content_type"] = orNull(contentType);
  line["content_length"] = orNull(contentLength);
  line["body_bytes"] = bodyBytes;
  line["text"] = text;
  nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  line["report"] = report.is_discarded() ? nlohmann::json(nullptr) : report;
  const std::string dumped =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(mu_);
  *out_ << dumped << std::endl;
}

}  // namespace reportservice
