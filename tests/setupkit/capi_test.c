/* A C11 caller of libsetupkit: the public header compiles as C, and the library links and
 * answers as it does for C++ callers. Exit status 0 when every check holds. */
#include "setupkit.h"

#include <stdio.h>
#include <wchar.h>

static int failures = 0;

static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  uint32_t length = 0;
  check(EncryptWStringRC4(L"Plaintext", L"Key", NULL, &length), "length of the enciphered text");
  check(length == 18, "18 hexadecimal digits");

  wchar_t hex[19];
  wmemset(hex, L'#', 19);
  uint32_t written = 0;
  check(EncryptWStringRC4(L"Plaintext", L"Key", hex, &written), "enciphering");
  check(written == 18 && wcscmp(hex, L"BBF316E8D940AF0AD3") == 0, "the published example");

  wchar_t text[10];
  uint32_t textLength = 0;
  check(DecryptWStringRC4(hex, L"Key", text, &textLength), "deciphering");
  check(textLength == 9 && wcscmp(text, L"Plaintext") == 0, "the text back");

  check(!EncryptWStringRC4(NULL, L"Key", NULL, &length), "a null text answers false");
  wchar_t answer[4];
  int32_t answerLength = 0;
  check(!GetRequestReturnBounded(answer, 0, &answerLength), "no room answers false");

  if (failures == 0) printf("libsetupkit from C: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
