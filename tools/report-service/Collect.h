// The collecting role the demo, the try-out and the end-to-end tests use: each body received
// at /installer/log that deciphers to text is also written as one JSON line,
//   {"received":"2026-01-02T03:04:05.678Z","content_type":"text/plain",
//    "content_length":"1024","body_bytes":1024,"text":"<deciphered text>","report":{...}}
// "report" is the text parsed as JSON, or null when it is not JSON.
#pragma once

#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace reportservice {

class CollectFile {
 public:
  // Appends to `path`; "-" is standard output. False when it cannot be opened.
  bool open(const std::string& path);
  // One line, written whole and flushed before it returns.
  void write(const std::string& received, const std::optional<std::string>& contentType,
             const std::optional<std::string>& contentLength, std::size_t bodyBytes,
             const std::string& text);

 private:
  std::mutex mu_;
  std::ofstream file_;
  std::ostream* out_ = nullptr;
};

}  // namespace reportservice
