// libcurl, reached through a table that is filled the first time it is needed. With the lazy
// build (VMR_CURL_DLOPEN) the library is opened with dlopen then: commands that never talk to the
// service (help, version, checking a manifest) start without mapping and relocating the HTTP
// stack and the dozens of libraries behind it, which alone cost several times the program's own
// start-up. Otherwise the table points at the linked library.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace support {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The library's functions. When it cannot be loaded, every function fails as libcurl does when
// it runs out of memory (no handles, error codes), so callers take their usual failure paths.
const CurlApi& curl();

// Whether the library is there (loading it if that has not happened yet).
bool curlAvailable();

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
// A URL handle of the library's parser; null when there is no library.
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part);

}  // namespace support
