/* A C11 caller of libmachineid: the public header compiles as C, and the identifier comes out
 * of a profiler report as it does for C++ callers. The program puts a profiler of its own,
 * printing a one-disk report, alone on its PATH. Exit status 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include "machineid.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kReport[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><dict>"
    "<key>_dataType</key><string>SPSerialATADataType</string><key>_items</key><array><dict>"
    "<key>_name</key><string>virtio-pci</string><key>_items</key><array><dict>"
    "<key>_name</key><string>vda</string><key>device_serial</key><string>156665268922837"
    "</string><key>size</key><string>274.88 GB</string><key>partition_map_type</key>"
    "<string>unknown_partition_map_type</string></dict></array></dict></array></dict></array>"
    "\n</plist>\n";

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

static int writeFile(const char* path, const char* text, mode_t mode) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  const int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok && chmod(path, mode) == 0;
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  char dir[512];
  snprintf(dir, sizeof dir, "%s/machineid-capi-XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char report[600], profiler[600], script[1400];
  snprintf(report, sizeof report, "%s/report.xml", dir);
  snprintf(profiler, sizeof profiler, "%s/system_profiler", dir);
  snprintf(script, sizeof script, "#!/bin/sh\nexec /bin/cat '%s'\n", report);
  check(writeFile(report, kReport, 0600) && writeFile(profiler, script, 0700),
        "the fake profiler is written");
  setenv("PATH", dir, 1);

  char id[13];
  memset(id, '#', sizeof id);
  PASSGetID(id, sizeof id);
  check(strcmp(id, "R3008V963Q8Q") == 0, "the identifier of the one disk");

  char ids[13 * 4];
  uint64_t count = 0;
  PASSGetIDs(ids, 13, &count);
  check(count == 1 && strcmp(ids, "R3008V963Q8Q") == 0, "one identifier per disk");

  unlink(report);
  unlink(profiler);
  rmdir(dir);
  if (failures == 0) printf("libmachineid from C: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
