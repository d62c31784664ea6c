// Running a command line and reading what it prints, for every suite.
#pragma once

#include <string>

namespace testsupport {

struct CommandRun {
  int status = -1;     // the exit status; -1 when it could not start or a signal ended it
  std::string output;  // everything it wrote to its standard output
};

// Runs `commandLine` through /bin/sh and reads its standard output to the end.
CommandRun RunCommand(const std::string& commandLine);

}  // namespace testsupport
