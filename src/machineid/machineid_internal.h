// Pieces of the disk enumeration that the tests and the fuzzer drive directly; not exported
// from the shared library.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace machineid_internal {

using DiskTable = std::map<std::wstring, std::wstring>;

// Parses one profiler report (an XML or binary property list) and adds one entry per
// accepted disk; an existing key keeps its value. Bad input adds nothing.
void AddDisksFromReport(const char* data, size_t size, DiskTable& table);

// The shell command line that runs the profiler: the one found on PATH, otherwise the
// stand-in in the library's own folder; none when neither exists.
std::optional<std::string> ProfilerCommand();

// Runs a command through the shell and answers its whole standard output; none when the
// command cannot be started.
std::optional<std::string> ReadCommandOutput(const std::string& commandLine);

}  // namespace machineid_internal
