// report-collector: a small HTTPS service on 127.0.0.1 that receives the installer's activity
// reports at POST /installer/log, deciphers each body under the report key and writes one
// JSON line per report:
//   {"received":"2026-01-02T03:04:05.678Z","content_type":"text/plain",
//    "content_length":"1024","body_bytes":1024,"text":"<deciphered text>","report":{...}}
// "report" is the deciphered text parsed as JSON, or null when it is not JSON.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/Utf8.h"
#include "PortFile.h"
#include "certs.h"
#include "setupkit.h"

#include "ReportDefaults.h"

namespace {

const char kUsage[] =
    "usage: report-collector [--port N] [--port-file FILE] [--out FILE] [--key KEY]\n"
    "                        (--cert FILE --keyfile FILE | --make-cert DIR [--print-ca])\n"
    "  --port N          port on 127.0.0.1 (0, the default, picks a free one)\n"
    "  --port-file FILE  write the port in use there once listening\n"
    "  --out FILE        append the report lines there (default: standard output)\n"
    "  --key KEY         the report key (default: the build's report key)\n"
    "  --cert, --keyfile the server's certificate and private key (PEM)\n"
    "  --make-cert DIR   make a CA and a server certificate for 127.0.0.1 in DIR; the CA\n"
    "                    is DIR/ca.pem, the file a client trusts (SSL_CERT_FILE)\n"
    "  --print-ca        with --make-cert: print the CA file's path and exit\n"
    "Serves https://127.0.0.1:PORT/installer/log: each POSTed report is deciphered under the\n"
    "report key and written as one JSON line (received, content_type, content_length,\n"
    "body_bytes, text, report). Point a bundle's \"Report Endpoint\" there and start the\n"
    "wizard with SSL_CERT_FILE=DIR/ca.pem; scripts/try-bundle.sh does all of it.\n";

// Goes to standard error, so that standard output carries nothing but report lines when the
// service runs without --out.
void Note(const std::string& line) { std::cerr << "report-collector: " << line << std::endl; }

std::string NowIso8601() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Seconds and milliseconds come from the same reading, so they cannot disagree across a second's
  // edge. gmtime_r fills a local tm, as request threads may run this at the same time.
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  // Padded to three digits: 7 ms becomes ".007Z".
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
  return out;
}

// The enciphered-text form: an even number of digits 0-9 and A-F.
bool IsCapitalHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Deciphers through the support library, as the maker's service does.
std::string Decipher(const std::string& hex, const std::wstring& key) {
  // DecryptWStringRC4 is called twice: the call with a null buffer supplies the length, the next
  // fills a buffer of that many characters plus one. A failed call or a second length that differs
  // gives an empty string, which the handler cannot tell from an empty text.
  const std::wstring text = platform::Utf8ToWide(hex);
  uint32_t length = 0;
  if (!DecryptWStringRC4(text.c_str(), key.c_str(), nullptr, &length)) return std::string();
  std::vector<wchar_t> out(static_cast<std::size_t>(length) + 1);
  uint32_t again = 0;
  if (!DecryptWStringRC4(text.c_str(), key.c_str(), out.data(), &again) || again != length)
    return std::string();
  return platform::WideToUtf8(std::wstring_view(out.data(), length));
}


}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string portFile, outFile, certFile, keyFile, makeCertDir;
  std::string key = SW_DEFAULT_REPORT_KEY;
  bool printCa = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument, whatever it looks like, and moves i past it; ends the program with
    // status 2 when there is none.
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      into = argv[++i];
    };
    std::string v;
    if (a == "--port") {
      value(v);
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      // *end catches trailing text such as "80x" and input without digits; a number too big for
      // long is clamped by strtol and still fails the 65535 test.
      if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::cerr << "bad port: " << v << "\n";
        return 2;
      }
      port = static_cast<int>(p);
    } else if (a == "--port-file") {
      value(portFile);
    } else if (a == "--out") {
      value(outFile);
    } else if (a == "--key") {
      value(key);
    } else if (a == "--cert") {
      value(certFile);
    } else if (a == "--keyfile") {
      value(keyFile);
    } else if (a == "--make-cert") {
      value(makeCertDir);
    } else if (a == "--print-ca") {
      printCa = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (key.empty()) {
    std::cerr << "the report key must not be empty\n";
    return 2;
  }

  if (!makeCertDir.empty()) {
    collector::CertFiles files;
    std::string error;
    if (!collector::MakeCertificates(makeCertDir, files, error)) {
      Note(error);
      return 1;
    }
    // The new files replace whatever --cert and --keyfile named, wherever those stood on the
    // command line.
    certFile = files.cert.string();
    keyFile = files.privateKey.string();
    if (printCa) {
      // The path is all that reaches standard output, so a script can capture it.
      std::cout << files.ca.string() << std::endl;
      return 0;
    }
    Note("clients trust " + files.ca.string() + " (SSL_CERT_FILE)");
  } else if (printCa) {
    std::cerr << "--print-ca needs --make-cert DIR\n";
    return 2;
  }
  if (certFile.empty() || keyFile.empty()) {
    std::cerr << "give --cert and --keyfile, or --make-cert DIR\n" << kUsage;
    return 2;
  }

  // Lives in main rather than in the block below, because the handler writes through out for as
  // long as the server runs.
  std::ofstream outStream;
  std::ostream* out = &std::cout;
  if (!outFile.empty()) {
    outStream.open(outFile, std::ios::app);
    if (!outStream) {
      Note("cannot open " + outFile);
      return 1;
    }
    out = &outStream;
  }

  httplib::SSLServer server(certFile.c_str(), keyFile.c_str());
  if (!server.is_valid()) {
    Note("cannot load the certificate or key");
    return 1;
  }
  // The handler captures this key, the mutex and the stream by reference; they stay alive because
  // listen_after_bind blocks at the end of main.
  const std::wstring wideKey = platform::Utf8ToWide(key);
  std::mutex mu;  // one report at a time into the output; the cipher calls stay serial too
  server.Post("/installer/log", [&](const httplib::Request& req, httplib::Response& res) {
    // Taken before waiting for the lock, so under load lines may come out in a different order
    // than their "received" times.
    const std::string received = NowIso8601();
    // Checked before the lock: a rejected body gets 400 and a note, and no line in the output.
    if (!IsCapitalHex(req.body)) {
      Note("rejected a body of " + std::to_string(req.body.size()) +
           " bytes that is not capital hexadecimal text");
      res.status = 400;
      res.set_content("not an enciphered report\n", "text/plain");
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    const std::string text = Decipher(req.body, wideKey);
    // nlohmann::json sorts its keys, so the written order is not the order of assignment. The dump
    // swaps invalid UTF-8 for a replacement character, where the default handler would throw and
    // lose the report.
    nlohmann::json line;
    line["received"] = received;
    // A missing header becomes null, which keeps it apart from an empty one.
    line["content_type"] = req.has_header("Content-Type")
                               ? nlohmann::json(req.get_header_value("Content-Type"))
                               : nlohmann::json(nullptr);
    line["content_length"] = req.has_header("Content-Length")
                                 ? nlohmann::json(req.get_header_value("Content-Length"))
                                 : nlohmann::json(nullptr);
    line["body_bytes"] = req.body.size();
    line["text"] = text;
    // With false as third argument a parse error yields a discarded value instead of an exception.
    // A failed Decipher ends here as well: its empty text is not JSON, so the line gets an empty
    // "text" and a null "report", and the sender still receives OK.
    nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    line["report"] = report.is_discarded() ? nlohmann::json(nullptr) : report;
    if (report.is_discarded()) Note("a report that is not JSON: kept as text");
    *out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    res.set_content("OK", "text/plain");
  });

  // Binding is separate from serving so that the chosen port is known, and already held, before
  // the port file and the note announce it.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      Note("cannot bind to 127.0.0.1");
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    Note("cannot bind to 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  if (!portFile.empty() && !collector::WritePortFile(portFile, port)) {
    Note("cannot write " + portFile);
    return 1;
  }
  Note("listening on https://127.0.0.1:" + std::to_string(port) + "/installer/log");
  return server.listen_after_bind() ? 0 : 1;
}
