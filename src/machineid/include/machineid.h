// libmachineid: a stable machine identifier from the disks' names and serial numbers, as the
// hardware profiler reports them, through MD5. The header compiles as C11 and as C++; the
// C part is PASSGetID and PASSGetIDs, the rest is for C++ callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(MACHINEID_BUILDING)
#define MACHINEID_API __attribute__((visibility("default")))
#else
#define MACHINEID_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Fills `buffer` (size bytes) with "R" and size - 2 coded characters and a NUL; the
// no-identifier value "RFF…F" when no disk is found. The installer passes size 13.
MACHINEID_API void PASSGetID(char* buffer, uint64_t size);
// One identifier per disk in slots of `size` bytes, separated by commas, NUL at the end;
// *count = the number of identifiers. The caller must provide count × size bytes.
MACHINEID_API void PASSGetIDs(char* buffer, uint64_t size, uint64_t* count);

#ifdef __cplusplus
}

#include <map>
#include <string>
#include <vector>

#include <plist/plist.h>

// The 16 characters that spell the identifier, and a NUL.
extern MACHINEID_API const char g_szCodingTable[17];

struct MD5Context {
  uint32_t buf[4];
  uint32_t bytes[2];
  uint32_t in[16];
};

MACHINEID_API void MD5Init(MD5Context* ctx);
MACHINEID_API void MD5Update(MD5Context* ctx, const unsigned char* data, uint32_t len);
MACHINEID_API void MD5Final(MD5Context* ctx, unsigned char digest[16]);
MACHINEID_API void MD5Transform(uint32_t buf[4], const uint32_t in[16]);
MACHINEID_API void byteSwap(uint32_t* words, uint32_t count);

// The 32 lower-case hexadecimal digits of the MD5 of `text` (up to its NUL) and a NUL, in a
// new char[33]; the caller releases it with delete[].
MACHINEID_API char* EncryptStringMD5(const char* text);

// Runs the profiler and adds one entry (name word -> serial word) per accepted disk; an
// existing key keeps its value.
MACHINEID_API void GetHDSN(std::map<std::wstring, std::wstring>& table);
// Appends one digest text per disk-table entry, in key order; answers the table's size.
MACHINEID_API int32_t GetHDSerial(std::vector<std::wstring>& digests);

// Ownership: both answer a node that still belongs to the tree they were given (borrowed,
// never to be freed by the caller, valid as long as that tree), or null.
// The first element of the root array that holds `dataType` as the value of any of its keys.
MACHINEID_API plist_t FindDictionaryForDataType(plist_t rootArray, const char* dataType);
// The dictionary's "_items" array.
MACHINEID_API plist_t GetItemsArrayFromDictionary(plist_t dictionary);

#endif
