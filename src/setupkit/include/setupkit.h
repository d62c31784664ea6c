// libsetupkit: the RC4 text cipher in its capital-hexadecimal form and a flat HTTP request
// helper. Every text is NUL-terminated wide text (wchar_t, 32 bits here, one code point each);
// every buffer is the caller's. The library keeps one process-wide request: calls must come
// from one thread at a time. The header compiles as C11 and as C++.
#pragma once

#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SETUPKIT_BUILDING)
#define SETUPKIT_API __attribute__((visibility("default")))
#else
#define SETUPKIT_API
#endif

// RC4 over the UTF-8 bytes of `text` under the UTF-8 bytes of `key`, written as two capital
// hexadecimal digits per byte. False only for a null text or key. On true, *length is the
// result's length in wide characters and, when `out` is not null, the result and its NUL are
// copied there (the caller sizes it: *length + 1; call once with null to learn the length).
// `out` may be the text's or the key's own buffer (sized for the result): both functions work
// in place and give what separate buffers give.
SETUPKIT_API bool EncryptWStringRC4(const wchar_t* text, const wchar_t* key, wchar_t* out,
                                    uint32_t* length);
// The reverse: capital hexadecimal text back to wide text. Invalid hexadecimal gives an empty
// result and true.
SETUPKIT_API bool DecryptWStringRC4(const wchar_t* text, const wchar_t* key, wchar_t* out,
                                    uint32_t* length);

// type: 0 GET, 1 POST. timeoutSeconds >= 1.
SETUPKIT_API bool CreateHttpRequest(const wchar_t* url, uint32_t type, int32_t timeoutSeconds);
SETUPKIT_API bool SetHttpPostKeyAndValue(const wchar_t* key, const wchar_t* value);
SETUPKIT_API bool SetHttpPostBody(const wchar_t* body);
// mode: 0 synchronous, 1 asynchronous. An answer is read whole up to 1 MiB (1,048,576
// bytes); a longer one ends the exchange as a failure, after which GetRequestReturn answers
// false (no earlier answer is kept either).
SETUPKIT_API bool SendHttpRequest(uint32_t mode);
// Copies the whole answer and its NUL into `out`; the caller must size it for the whole
// answer. Prefer GetRequestReturnBounded.
SETUPKIT_API bool GetRequestReturn(wchar_t* out, int32_t* length);
// As GetRequestReturn, but never writes more than `capacity` wide characters, the NUL
// included: a longer answer is cut to capacity - 1 characters. *length is the number of
// characters copied. False (nothing written) when there is no answer, `out` is null or
// capacity < 1.
SETUPKIT_API bool GetRequestReturnBounded(wchar_t* out, int32_t capacity, int32_t* length);

#ifdef __cplusplus
}
#endif
