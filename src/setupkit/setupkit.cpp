// libsetupkit's main module: the exported functions, the HTTP request helper over libcurl
// and the conversions between wide text and the platform's (UTF-8) strings.
#include "setupkit.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CurlLoader.h"
#include "platform/Log.h"
#include "platform/Utf8.h"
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
// CA trust for HTTPS

// Where distributions keep the system's CA bundle: Debian, Ubuntu and Arch; Fedora and RHEL
// (two forms); openSUSE; others. The bundled libcurl only knows its build machine's path.
const std::vector<std::string> kSystemCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::string ChooseCaBundle(const char* named, const std::vector<std::string>& candidates) {
  if (named != nullptr && *named != '\0') return named;
  for (const std::string& candidate : candidates)
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  platform::Log("no CA certificate bundle found (set SSL_CERT_FILE to one)");
  return std::string();
}

// ---------------------------------------------------------------------------------------
// HTTP request helper
//
// One process-wide request. Callers are meant to come from one thread at a time; the mutex
// still guards every access, because an asynchronous exchange completes on a thread of its
// own and writes the answer and drops the request from there. No exchange runs under the
// mutex: each one works on a copy of what it needs.
//
// The process may exit while an asynchronous exchange is under way. So the shared state
// lives in one block that is never destroyed (a completion that runs late never meets a
// destroyed object), and an exit handler abandons the exchanges still running: it wakes
// them, waits a moment for their threads to leave libcurl, and from then on a completion
// stores and logs nothing.

namespace {

// What CreateHttpRequest settles: the request object.
struct HttpRequest {
  std::string url;
  std::string method;  // "GET" or "POST"
  long timeoutSeconds;
};

// The longest answer that is read; a longer one ends the exchange as a failure, so memory
// stays bounded by it. The installer uses at most 2047 characters of an answer.
constexpr std::size_t kAnswerBound = 1024 * 1024;
// The most of an answer that one log line carries; a longer one is shown cut, with its
// length.
constexpr std::size_t kLoggedAnswerBound = 1024;
// How long the exit handler waits for abandoned exchanges to stop.
constexpr auto kAbandonWait = std::chrono::seconds(2);

struct SharedState {
  std::mutex mutex;
  std::unique_ptr<HttpRequest> request;
  uint32_t requestType = 0xFFFFFFFF;
  std::map<std::wstring, std::wstring> postKeyValues;
  std::wstring postBody;
  std::wstring answer;

  // Exchanges under way on threads of their own, and whether the process is exiting.
  std::condition_variable asyncDone;
  std::set<CURLM*> running;
  int asyncCount = 0;
  bool exiting = false;
};

SharedState& State() {
  static SharedState* state = new SharedState;  // never destroyed, see above
  return *state;
}

SharedState& g_state = State();
std::mutex& g_mutex = g_state.mutex;
std::unique_ptr<HttpRequest>& g_request = g_state.request;
uint32_t& g_nRequestType = g_state.requestType;
std::map<std::wstring, std::wstring>& g_kPostKeyValues = g_state.postKeyValues;
std::wstring& g_strPostBody = g_state.postBody;
std::wstring& g_strReturn = g_state.answer;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs at exit: abandons every asynchronous exchange and waits (a bounded time) until their
// threads are out of libcurl. Registered after libcurl's TLS library has registered its own
// clean-up, so it runs before that one.
void AbandonAsyncExchanges() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_state.exiting = true;
  for (CURLM* multi : g_state.running) curl_multi_wakeup(multi);
  g_state.asyncDone.wait_for(lock, kAbandonWait, [] { return g_state.asyncCount == 0; });
}

void RegisterExitHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(AbandonAsyncExchanges); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;
// CURLM and CURL are the same type to the compiler: the multi handle has a deleter of its own.
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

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

// The answer as far as it was read.
struct Answer {
  std::string bytes;  // at most kAnswerBound
  bool cut = false;   // the service sent more than that: the exchange failed
  uint64_t received = 0;  // the bytes read before it stopped
};

// Why an exchange failed, for its log lines.
struct ExchangeFailure {
  std::string curlError;  // libcurl's words, when the transfer itself failed
  uint64_t tooLong = 0;   // the bytes read of an answer longer than kAnswerBound
};

size_t AppendAnswer(char* data, size_t size, size_t count, void* sink) {
  auto* answer = static_cast<Answer*>(sink);
  const size_t n = size * count;
  answer->received += n;
  if (n <= kAnswerBound - answer->bytes.size()) {
    answer->bytes.append(data, n);
    return n;
  }
  answer->cut = true;
  return 0;  // stops the transfer
}

// The length of `bytes` without a UTF-8 sequence that the cut left incomplete at its end.
size_t WholeCharacters(const std::string& bytes) {
  size_t n = bytes.size();
  size_t back = 0;
  while (back < 3 && back < n &&
         (static_cast<unsigned char>(bytes[n - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back == n) return n;
  const auto lead = static_cast<unsigned char>(bytes[n - 1 - back]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? n - 1 - back : n;
}

// Runs the exchange; the answer, or no value when it failed (`failure` says why). An answer
// longer than kAnswerBound ends the exchange there, as a failure. The
// status code and the answer's headers are not looked at. libcurl keeps no local cache, so
// no cached answer is ever used. `multi` is the exchange's own handle: the exit handler
// wakes it, and an exchange woken that way is abandoned.
std::optional<Answer> Perform(const Exchange& ex, CURLM* multi, ExchangeFailure* failure) {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl || multi == nullptr) return std::nullopt;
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
  Answer answer;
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
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return std::nullopt;

  CURLcode result = CURLE_FAILED_INIT;
  for (int active = 1;;) {
    if (curl_multi_perform(multi, &active) != CURLM_OK) break;
    if (active == 0) {
      int left = 0;
      for (CURLMsg* msg; (msg = curl_multi_info_read(multi, &left)) != nullptr;)
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.exiting) break;
  }
  curl_multi_remove_handle(multi, h);
  if (answer.cut) {
    failure->tooLong = answer.received;
    return std::nullopt;
  }
  if (result != CURLE_OK) {
    failure->curlError = errorText[0] != '\0' ? std::string(errorText)
                                              : std::string("libcurl error ").append(
                                                    std::to_string(static_cast<int>(result)));
    return std::nullopt;
  }
  return answer;
}

// The answer's part of a log line, its control characters written out: the whole text when
// it is short, otherwise its start and its length ("... (20000 bytes)").
std::string LoggedAnswer(const Answer& answer) {
  if (answer.bytes.size() <= kLoggedAnswerBound) return platform::OutsideText(answer.bytes);
  std::string excerpt = answer.bytes.substr(0, kLoggedAnswerBound);
  excerpt.resize(WholeCharacters(excerpt));
  return platform::OutsideText(excerpt) + "\u2026 (" + std::to_string(answer.bytes.size()) +
         " bytes)";
}

// Stores and logs an answer; for `mode` "sync" or "async". Nothing is stored or logged once
// the process is exiting. A failure's cause gets a line of its own before "fail"; an answer
// that was too long also clears the one kept from before.
void StoreAnswer(const std::optional<Answer>& answer, const char* mode, bool dropRequest,
                 const ExchangeFailure& failure = {}) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.exiting) return;
  if (!answer || answer->bytes.empty()) {
    if (!failure.curlError.empty())
      platform::Log("delivery error = %@", platform::OutsideText(failure.curlError));
    if (failure.tooLong != 0) {
      platform::Log("answer too long = %d bytes read, more than %d", failure.tooLong,
                    kAnswerBound);
      g_strReturn.clear();
    }
    platform::Log("fail");
  } else if (std::optional<std::wstring> text = platform::Utf8ToWideStrict(answer->bytes)) {
    g_strReturn = std::move(*text);
    platform::Log(std::string(mode) + " ret = %@", LoggedAnswer(*answer));
  }
  if (dropRequest) g_request.reset();
}

// One asynchronous exchange on its own thread. The thread counts itself in before it starts
// and out as the last thing it does with the shared state.
void RunAsync(Exchange ex) {
  CurlMultiPtr multi(curl_multi_init());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.exiting) {
      --g_state.asyncCount;
      g_state.asyncDone.notify_all();
      return;
    }
    if (multi) g_state.running.insert(multi.get());
  }
  ExchangeFailure failure;
  const std::optional<Answer> answer = Perform(ex, multi.get(), &failure);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.running.erase(multi.get());
  }
  multi.reset();
  StoreAnswer(answer, "async", true, failure);
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_state.asyncCount;
  g_state.asyncDone.notify_all();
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
  ex.caFile = ChooseCaBundle(std::getenv("SSL_CERT_FILE"), kSystemCaBundles);

  if (mode == 1) {
    RegisterExitHandlerOnce();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_state.asyncCount;
    }
    try {
      std::thread(RunAsync, std::move(ex)).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_state.asyncCount;
      }
      StoreAnswer(std::nullopt, "async", true);  // no thread for the exchange: it failed
    }
    return true;
  }

  CurlMultiPtr multi(curl_multi_init());
  ExchangeFailure failure;
  const std::optional<Answer> answer = Perform(ex, multi.get(), &failure);
  StoreAnswer(answer, "sync", false, failure);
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
