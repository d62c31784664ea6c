// libcurl, opened on the first request instead of when the library is loaded.
//
// libcurl and its TLS, compression and directory libraries are some thirty files; mapping them
// all at start-up is most of a program's start-up time beyond its toolkit. This file defines
// the libcurl functions the helper calls, each a thin forwarder to the real function, which it
// finds with dlopen("libcurl.so.4") and dlsym on first use. dlopen searches this library's own
// RUNPATH, so a bundle's copy in Contents/Frameworks is found the same way as a linked one.
//
// The forwarders stay inside the library (its version script exports only its own functions),
// so a program that links libcurl itself keeps libcurl's. When libcurl cannot be opened, one log line says why
// and every call fails the way libcurl fails for want of memory (null handles, error codes),
// so each request reports its ordinary failure.
#include "CurlLoader.h"

#include <dlfcn.h>

#include <string>

#include "platform/Log.h"

namespace {

constexpr const char kLibcurl[] = "libcurl.so.4";

struct CurlApi {
  bool loaded = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  curlloader::SetoptFunction easy_setopt = nullptr;
  curlloader::GetinfoFunction easy_getinfo = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
};

template <class F>
bool Bind(void* library, const char* name, F*& slot) {
  slot = reinterpret_cast<F*>(dlsym(library, name));
  if (slot == nullptr) platform::Log("cannot load %@: %@ is missing", kLibcurl, name);
  return slot != nullptr;
}

CurlApi Load() {
  CurlApi api;
  // Never closed: libcurl's TLS library keeps process-wide state until exit.
  void* library = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    platform::Log("cannot load %@: %@", kLibcurl, std::string(why ? why : "unknown error"));
    return api;
  }
  api.loaded = Bind(library, "curl_global_init", api.global_init) &&
               Bind(library, "curl_easy_init", api.easy_init) &&
               Bind(library, "curl_easy_setopt", api.easy_setopt) &&
               Bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
               Bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
               Bind(library, "curl_multi_init", api.multi_init) &&
               Bind(library, "curl_multi_add_handle", api.multi_add_handle) &&
               Bind(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
               Bind(library, "curl_multi_perform", api.multi_perform) &&
               Bind(library, "curl_multi_poll", api.multi_poll) &&
               Bind(library, "curl_multi_wakeup", api.multi_wakeup) &&
               Bind(library, "curl_multi_info_read", api.multi_info_read) &&
               Bind(library, "curl_multi_cleanup", api.multi_cleanup) &&
               Bind(library, "curl_slist_append", api.slist_append) &&
               Bind(library, "curl_slist_free_all", api.slist_free_all) &&
               Bind(library, "curl_url", api.url) &&
               Bind(library, "curl_url_set", api.url_set) &&
               Bind(library, "curl_url_cleanup", api.url_cleanup);
  return api;
}

// Loaded once, by whichever thread asks first; read-only afterwards.
const CurlApi& Api() {
  static const CurlApi api = Load();
  return api;
}

}  // namespace

namespace curlloader {

SetoptFunction RealSetopt() { return Api().loaded ? Api().easy_setopt : nullptr; }
GetinfoFunction RealGetinfo() { return Api().loaded ? Api().easy_getinfo : nullptr; }

}  // namespace curlloader

extern "C" {

CURLcode curl_global_init(long flags) {
  return Api().loaded ? Api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return Api().loaded ? Api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Api().loaded) Api().easy_cleanup(handle);
}

CURLM* curl_multi_init(void) { return Api().loaded ? Api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Api().loaded ? Api().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Api().loaded ? Api().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Api().loaded ? Api().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
  return Api().loaded ? Api().multi_poll(multi, extra, count, timeoutMs, ready)
                      : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Api().loaded ? Api().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return Api().loaded ? Api().multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Api().loaded ? Api().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return Api().loaded ? Api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (Api().loaded) Api().slist_free_all(list);
}

CURLU* curl_url(void) { return Api().loaded ? Api().url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return Api().loaded ? Api().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (Api().loaded) Api().url_cleanup(url);
}

}  // extern "C"
