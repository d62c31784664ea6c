// Receipts: what a run installed, one property list per package identifier in
// var/lib/<tool>/receipts/ under the target, and checking installed entries against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct ReceiptEntry {
  std::string path;  // relative to the install location, "." for the location itself
  char type = 'f';   // 'd' folder, 'f' file, 'l' symbolic link
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::string sha256;  // a file's, in hex
  std::string target;  // a link's text
  bool created = false;  // a folder that the install made (it did not exist before)
};

struct Receipt {
  std::string identifier, version, installLocation, installDate;
  std::vector<ReceiptEntry> entries;  // a folder before what it holds
};

// An identifier that can name a receipt file: not empty, no '/', no NUL, not starting with
// '.' (so neither "." nor ".." nor a hidden name), no ".." anywhere, at most 255 bytes.
bool ValidIdentifier(std::string_view id);

// The receipts folder's components under the target for the tool named `tool` (the name
// it was started as; "installer" when that name cannot be a folder name).
std::vector<std::string> ReceiptsFolder(std::string_view tool);

// Writes the receipt for the files staged in `stagedFd` (the install location's contents as
// they will be installed) to `outFd`: every entry's type, mode, size and SHA-256 (a link:
// its text). `destFd` is the install location when it exists already (-1 otherwise): a
// folder missing there is one the install makes. With `old` (the receipt of the version
// installed before), a folder that the old version made counts as made by this one too,
// and *dropped gets the old version's entries that this one no longer has, what a folder
// holds before the folder.
bool WriteReceipt(int outFd, const Receipt& head, int stagedFd, int destFd, const Receipt* old,
                  std::vector<ReceiptEntry>* dropped, std::string* error);

// Reads a receipt written by WriteReceipt.
bool ReadReceipt(int fd, Receipt* out, std::string* error);

// How the entry at the install location `rootFd` differs from its receipt: empty when it
// does not, else "missing" or "changed (<what>)". Paths are opened one folder at a time
// without following a symbolic link.
std::string Difference(int rootFd, const ReceiptEntry& entry);

}  // namespace installer
