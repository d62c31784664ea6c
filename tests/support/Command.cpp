#include "support/Command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace testsupport {

CommandRun RunCommand(const std::string& commandLine) {
  CommandRun run;
  FILE* f = ::popen(commandLine.c_str(), "r");
  if (f == nullptr) return run;
  std::array<char, 4096> chunk{};
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) run.output.append(chunk.data(), n);
  const int status = ::pclose(f);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace testsupport
