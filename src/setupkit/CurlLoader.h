// libcurl for the HTTP helper, opened on the first request (see CurlLoader.cpp). Include this
// in place of <curl/curl.h>.
//
// The helper calls libcurl's functions by their own names. The fixed-argument ones are defined
// in CurlLoader.cpp; the two that take a variable argument, curl_easy_setopt and
// curl_easy_getinfo, become the typed forwarders below, which hand their one argument on to
// the real function unchanged.
#pragma once

#include <curl/curl.h>

namespace curlloader {

using SetoptFunction = CURLcode (*)(CURL*, CURLoption, ...);
using GetinfoFunction = CURLcode (*)(CURL*, CURLINFO, ...);

// The real functions, or null when libcurl could not be opened.
SetoptFunction RealSetopt();
GetinfoFunction RealGetinfo();

template <class T>
CURLcode EasySetopt(CURL* handle, CURLoption option, T value) {
  const SetoptFunction f = RealSetopt();
  return f ? f(handle, option, value) : CURLE_FAILED_INIT;
}

template <class T>
CURLcode EasyGetinfo(CURL* handle, CURLINFO info, T* out) {
  const GetinfoFunction f = RealGetinfo();
  return f ? f(handle, info, out) : CURLE_FAILED_INIT;
}

}  // namespace curlloader

#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_easy_setopt curlloader::EasySetopt
#define curl_easy_getinfo curlloader::EasyGetinfo
