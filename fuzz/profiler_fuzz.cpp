// Arbitrary bytes as the profiler's report: the walk must answer a table (usually empty) and
// never crash, leak or read out of bounds; every entry it adds is a clean word pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "machineid_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  machineid_internal::DiskTable table;
  machineid_internal::AddDisksFromReport(reinterpret_cast<const char*>(data), size, table);
  for (const auto& [name, serial] : table) {
    if (name.empty() || serial.empty() || name.size() > 1023 || serial.size() > 1023) abort();
    for (wchar_t c : name)
      if (c == L' ' || c == 0 || c > 0xff) abort();
    for (wchar_t c : serial)
      if (c == L' ' || c == 0 || c > 0xff) abort();
  }
  return 0;
}
