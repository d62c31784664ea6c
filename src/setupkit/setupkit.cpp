// libsetupkit's main module: the exported functions, the HTTP request helper over libcurl
// and the conversions between wide text and the platform's (UTF-8) strings.
#include "setupkit.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Log.h"
#include "Utf8.h"
#include "RC4/Encrypt_RC4.h"
#include "setupkit_internal.h"

// ---------------------------------------------------------------------------------------
// Platform strings

std::wstring NSStringToStringW(const std::string& string) {
  return platform::Utf8ToWideStrict(string).value_or(std::wstring());
}

std::string StringWToNSString(const std::wstring& text) {
  if (!platform::IsWellFormedWide(text)) return std::string();
  return platform::WideToUtf8(text);
}

// ---------------------------------------------------------------------------------------
// Text cipher

// Both work straight from the caller's text into the caller's buffer: with no buffer they only
// measure the result (enciphering needs no cipher run for that).
extern "C" SETUPKIT_API bool EncryptWStringRC4(const wchar_t* text, const wchar_t* key,
                                               wchar_t* out, uint32_t* length) {
  if (text == nullptr || key == nullptr || length == nullptr) return false;
  *length = static_cast<uint32_t>(EncipherWide(text, key, out));
  return true;
}

extern "C" SETUPKIT_API bool DecryptWStringRC4(const wchar_t* text, const wchar_t* key,
                                               wchar_t* out, uint32_t* length) {
  if (text == nullptr || key == nullptr || length == nullptr) return false;
  *length = static_cast<uint32_t>(DecipherWide(text, key, out));
  return true;
}

// ---------------------------------------------------------------------------------------
// HTTP request helper
//
// One process-wide request. Callers are meant to come from one thread at a time; the mutex
// still guards every access, because an asynchronous exchange completes on a thread of its
// own and writes the answer and drops the request from there. No exchange runs under the
// mutex: each one works on a copy of what it needs.

namespace {

// What CreateHttpRequest settles: the request object.
struct HttpRequest {
  std::string url;
  std::string method;  // "GET" or "POST"
  long timeoutSeconds;
};

std::mutex g_mutex;
std::unique_ptr<HttpRequest> g_request;
uint32_t g_nRequestType = 0xFFFFFFFF;
std::map<std::wstring, std::wstring> g_kPostKeyValues;
std::wstring g_strPostBody;
std::wstring g_strReturn;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool IsUrl(const std::string& url) {
  CurlPtr<CURLU> parsed(curl_url());
  return parsed && !url.empty() &&
         curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// Everything one exchange needs, copied out of the shared state.
struct Exchange {
  HttpRequest request;
  std::string body;
  std::string contentType;
  std::string caFile;  // empty: the system's CA store
};

size_t AppendAnswer(char* data, size_t size, size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

// Runs the exchange; the answer's bytes, or no value when it failed. The status code and
// the answer's headers are not looked at. libcurl keeps no local cache, so no cached answer
// is ever used.
std::optional<std::string> Perform(const Exchange& ex) {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  curl_slist* list = nullptr;
  for (const std::string& h :
       {"Content-Type: " + ex.contentType, "Content-Length: " + std::to_string(ex.body.size()),
        std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return std::nullopt;
    }
    list = next;
  }
  CurlPtr<curl_slist> headers(list);
  std::string answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, ex.request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");  // an HTTP helper, nothing else
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, ex.request.timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ex.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ex.caFile.c_str());
  // The body goes out with either method.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  return answer;
}

// The asynchronous completion: stores the answer, logs it and drops the current request,
// all under the mutex, so a caller that sees the answer also sees the request gone.
void CompleteAsync(const std::optional<std::string>& answer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!answer || answer->empty()) {
    platform::Log("fail");
  } else if (std::optional<std::wstring> text = platform::Utf8ToWideStrict(*answer)) {
    g_strReturn = std::move(*text);
    platform::Log("async ret = %@", *answer);
  }
  g_request.reset();
}

}  // namespace

extern "C" SETUPKIT_API bool CreateHttpRequest(const wchar_t* url, uint32_t type,
                                               int32_t timeoutSeconds) {
  if (type > 1 || url == nullptr || timeoutSeconds < 1) return false;
  InitCurlOnce();
  const std::string urlText = StringWToNSString(url);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kPostKeyValues.clear();
  g_strReturn.clear();
  g_request.reset();
  if (!IsUrl(urlText)) return false;
  g_request = std::make_unique<HttpRequest>(
      HttpRequest{urlText, type == 1 ? "POST" : "GET", static_cast<long>(timeoutSeconds)});
  g_nRequestType = type;
  return true;
}

extern "C" SETUPKIT_API bool SetHttpPostKeyAndValue(const wchar_t* key, const wchar_t* value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_request || g_nRequestType != 1 || key == nullptr || value == nullptr) return false;
  g_kPostKeyValues[key] = value;
  return true;
}

extern "C" SETUPKIT_API bool SetHttpPostBody(const wchar_t* body) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_request || g_nRequestType != 1 || body == nullptr) return false;
  g_strPostBody = body;
  return true;
}

extern "C" SETUPKIT_API bool SendHttpRequest(uint32_t mode) {
  if (mode > 1) return false;
  Exchange ex;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_request) return false;
    ex.request = *g_request;
    if (!g_kPostKeyValues.empty()) {
      std::wstring form;
      for (const auto& [key, value] : g_kPostKeyValues) {
        if (!form.empty()) form += L'&';
        form += key;
        form += L'=';
        form += value;
      }
      ex.body = StringWToNSString(form);
      ex.contentType = "application/x-www-form-urlencoded";
    } else {
      ex.body = StringWToNSString(g_strPostBody);
      ex.contentType = "text/plain";
    }
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE")) ex.caFile = ca;

  if (mode == 1) {
    try {
      std::thread([ex = std::move(ex)] { CompleteAsync(Perform(ex)); }).detach();
    } catch (const std::system_error&) {
      CompleteAsync(std::nullopt);  // no thread for the exchange: it failed
    }
    return true;
  }

  const std::optional<std::string> answer = Perform(ex);
  if (!answer || answer->empty()) {
    platform::Log("fail");
    return true;
  }
  std::optional<std::wstring> text = platform::Utf8ToWideStrict(*answer);
  if (!text) return true;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_strReturn = std::move(*text);
  }
  platform::Log("sync ret = %@", *answer);
  return true;
}

extern "C" SETUPKIT_API bool GetRequestReturn(wchar_t* out, int32_t* length) {
  if (out == nullptr || length == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_strReturn.empty()) return false;
  *length = static_cast<int32_t>(g_strReturn.size());
  std::wmemcpy(out, g_strReturn.c_str(), g_strReturn.size() + 1);
  return true;
}

extern "C" SETUPKIT_API bool GetRequestReturnBounded(wchar_t* out, int32_t capacity,
                                                     int32_t* length) {
  if (out == nullptr || capacity < 1 || length == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_strReturn.empty()) return false;
  const std::size_t count =
      std::min(g_strReturn.size(), static_cast<std::size_t>(capacity) - 1);
  std::wmemcpy(out, g_strReturn.data(), count);
  out[count] = L'\0';
  *length = static_cast<int32_t>(count);
  return true;
}
