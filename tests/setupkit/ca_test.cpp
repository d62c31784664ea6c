// Which CA bundle HTTPS trusts: the one SSL_CERT_FILE names, else the system store's bundle
// wherever the distribution keeps it; none is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "setupkit_internal.h"

namespace {

namespace fs = std::filesystem;

// What the log (stderr) received while `run` ran.
template <class F>
std::string LoggedBy(F run) {
  std::fflush(stderr);
  char path[] = "/tmp/setupkit-ca-log-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

TEST(CaBundle, FromSslCertFileOrTheFirstReadableUsualPlace) {
  char pattern[] = "/tmp/setupkit-ca-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string present = (dir / "ca.pem").string();
  std::ofstream(present) << "not checked here\n";
  const std::string missing = (dir / "no-such-bundle.pem").string();

  const struct {
    const char* named;
    std::vector<std::string> candidates;
    std::string chosen;
  } cases[] = {
      {"/named/elsewhere.pem", {present}, "/named/elsewhere.pem"},  // named wins, as named
      {nullptr, {missing, present}, present},                         // first readable one
      {"", {missing, present}, present},                              // empty reads as unset
      {nullptr, {missing, dir.string() + "/also-missing"}, ""},       // none
      {nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    std::string chosen;
    const std::string log = LoggedBy([&] { chosen = ChooseCaBundle(c.named, c.candidates); });
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(log.find("] no CA certificate bundle found (set SSL_CERT_FILE to one)\n") !=
                  std::string::npos,
              c.chosen.empty())
        << log;
  }
  fs::remove_all(dir);
}

}  // namespace
