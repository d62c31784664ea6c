// Small helpers around libarchive shared by the package reader and the cpio extractor.
#pragma once

#include <archive.h>

#include <csignal>
#include <memory>
#include <string>

namespace installer {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using WriteArchive = std::unique_ptr<archive, WriteFree>;

// Sets *error and answers false, so that a check reads `return Fail(error, "...")`.
inline bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

inline std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// A reader that answers "OK" with no bytes this many times in a row is taken to be stuck.
inline constexpr int kMaxIdleReads = 64;

// Set from a signal handler when the tool is asked to stop; every read loop looks at it.
inline volatile std::sig_atomic_t g_stopRequested = 0;

}  // namespace installer
