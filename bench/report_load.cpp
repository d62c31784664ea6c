// report_load: the load generator of the report service's figures. Senders, each on its own
// keep-alive HTTPS connection, post real enciphered reports (the wizard's report text, a GUID
// and step of their own, enciphered under the report key with libsetupkit's cipher) for a
// while and count the answers; or one connection asks for a page (GET /api/funnel, the
// dashboard /) a few times with the dashboard token and times each. Prints one line of JSON.
//   report_load post PORT CA KEY_FILE SENDERS SECONDS
//   report_load get PORT CA TOKEN_FILE TIMES PATH
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "RC4/Encrypt_RC4.h"

namespace {

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ReportText(const std::string& guid, const char* step) {
  return "{\"UserActivityInfo\":{\"GUID\":\"" + guid +
         "\",\"MachineID\":\"RFFFFFFFFFFF\",\"APType\":0,\"SN\":\"\",\"ProductID\":0,"
         "\"Version\":0,\"LanguageID\":0,\"OEMCode\":0,\"OS_Name\":\"Mac OS X\","
         "\"OS_Version\":\"10.13.6\",\"OS_TypeId\":1,\"OSBit\":1,\"Email\":\"\","
         "\"Description\":\"Mac\",\"ProductBuild\":\"1234\",\"CheckUpdateEdition\":\"1\","
         "\"PackageLanguageID\":1},\"UserActivityLog\":{\"GUID\":\"" +
         guid + "\",\"APType\":0,\"Name\":\"" + step +
         "\",\"Description\":\"Mac\",\"TargetPID\":17,\"TargetVID\":2,\"TargetLID\":1,"
         "\"TargetOEM\":0}}";
}

std::unique_ptr<httplib::SSLClient> Client(int port, const char* ca) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  c->set_ca_cert_path(ca);
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);  // as the wizard's HTTP client sends
  c->set_read_timeout(30, 0);
  return c;
}

int Post(int port, const char* ca, const std::string& key, int senders, double seconds) {
  static const char* const kSteps[] = {"Install-step1", "Install-step2", "Install-step3"};
  std::atomic<long> ok{0}, refused{0}, failed{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      auto client = Client(port, ca);
      char guid[64];
      for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
        std::snprintf(guid, sizeof guid, "BENCH%04d-%010ld-%08X", s, n / 3,
                      static_cast<unsigned>(std::rand()));
        char* body = Encrypt(ReportText(guid, kSteps[n % 3]).c_str(), key.c_str());
        auto res = client->Post("/installer/log", body, "text/plain");
        std::free(body);
        if (!res)
          ++failed;
        else if (res->status == 200)
          ++ok;
        else
          ++refused;
      }
    });
  for (auto& t : threads) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"senders\":%d,\"seconds\":%.2f,\"ok\":%ld,\"not_ok\":%ld,\"failed\":%ld,"
              "\"per_second\":%.0f}\n",
              senders, took, ok.load(), refused.load(), failed.load(),
              static_cast<double>(ok.load()) / took);
  return failed.load() == 0 && refused.load() == 0 ? 0 : 1;
}

int Get(int port, const char* ca, const std::string& token, int times, const char* path) {
  auto client = Client(port, ca);
  std::vector<double> ms;
  std::string body;
  for (int i = 0; i < times; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = client->Get(path, {{"Authorization", "Bearer " + token}});
    const auto t1 = std::chrono::steady_clock::now();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s: %d\n", path, res ? res->status : -1);
      return 1;
    }
    body = res->body;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const bool json = !body.empty() && body[0] == '{';
  std::printf("{\"path\":\"%s\",\"times\":%d,\"median_ms\":%.1f,\"max_ms\":%.1f,"
              "\"bytes\":%zu%s%s}\n",
              path, times, ms[ms.size() / 2], ms.back(), body.size(), json ? ",\"answer\":" : "",
              json ? body.c_str() : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "post" && argc == 7)
    return Post(std::atoi(argv[2]), argv[3], FirstLine(argv[4]), std::atoi(argv[5]),
                std::atof(argv[6]));
  if (mode == "get" && argc == 7 && std::atoi(argv[5]) > 0)
    return Get(std::atoi(argv[2]), argv[3], FirstLine(argv[4]), std::atoi(argv[5]), argv[6]);
  std::fprintf(stderr,
               "usage: report_load post PORT CA KEY_FILE SENDERS SECONDS\n"
               "       report_load get PORT CA TOKEN_FILE TIMES PATH\n");
  return 2;
}
