/*
 * Hands a command line to /bin/sh, captures its standard output and turns a missing exit code into
 * -1. The command shares the test program's standard input.
 */
#include "support/Command.h"

#include "platform/Process.h"

namespace testsupport {

CommandRun RunCommand(const std::string& commandLine) {
  platform::ProcessRequest request;
  request.argv = {"/bin/sh", "-c", commandLine};
  request.stdinFrom = platform::ProcessInput::kInherit;
  request.stdoutTo = platform::ProcessOutput::kCapture;
  platform::ProcessResult result = platform::RunProcess(request);
  CommandRun run;
  run.status = result.exitCode().value_or(-1);
  run.output = std::move(result.out);
  return run;
}

}  // namespace testsupport
