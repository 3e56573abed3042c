/*
 * Two versions of load() fill the same table, one by looking names up at run time, the other from
 * linked symbols. loaded() runs load() once and keeps its answer, null included. curl() turns that
 * null into a table of failing stubs, so callers can use its result without a check, while
 * curlAvailable() reports the null itself. urlPart() goes through curl() like any other caller and
 * needs no case of its own for a missing library.
 */
#include "support/curl_api.h"

#include <type_traits>

#ifdef VMR_CURL_DLOPEN
#include <dlfcn.h>
#endif

namespace support {

namespace {

// The ellipsis matches the type of the table's slot; the extra arguments are never read.
CURLcode noSetopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode noGetinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }

// What every call answers when there is no library.
constexpr CurlApi kMissing{
    .global_init = [](long) { return CURLE_FAILED_INIT; },
    .easy_init = []() -> CURL* { return nullptr; },
    .easy_cleanup = [](CURL*) {},
    .easy_reset = [](CURL*) {},
    .easy_setopt = &noSetopt,
    .easy_getinfo = &noGetinfo,
    .multi_init = []() -> CURLM* { return nullptr; },
    .multi_cleanup = [](CURLM*) { return CURLM_BAD_HANDLE; },
    .multi_add_handle = [](CURLM*, CURL*) { return CURLM_BAD_HANDLE; },
    .multi_remove_handle = [](CURLM*, CURL*) { return CURLM_BAD_HANDLE; },
    .multi_perform = [](CURLM*, int*) { return CURLM_BAD_HANDLE; },
    .multi_poll = [](CURLM*, curl_waitfd*, unsigned, int, int*) { return CURLM_BAD_HANDLE; },
    .multi_info_read = [](CURLM*, int*) -> CURLMsg* { return nullptr; },
    .slist_append = [](curl_slist*, const char*) -> curl_slist* { return nullptr; },
    .slist_free_all = [](curl_slist*) {},
    .url = []() -> CURLU* { return nullptr; },
    .url_cleanup = [](CURLU*) {},
    .url_set = [](CURLU*, CURLUPart, const char*, unsigned) { return CURLUE_OUT_OF_MEMORY; },
    .url_get = [](CURLU*, CURLUPart, char**, unsigned) { return CURLUE_OUT_OF_MEMORY; },
    .free = [](void*) {},
};

#ifdef VMR_CURL_DLOPEN

// RTLD_NOW resolves the library's function references during the open, so one with unresolved
// symbols fails here and not in the middle of a transfer.
const CurlApi* load() {
  // The run-time name of the library whose headers the program was built with. The handle is
  // kept for the life of the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  // Static because the returned pointer is kept and used after this function ends.
  static CurlApi api;
  bool ok = true;
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    // One missing symbol leaves ok false for good. The remaining names are still looked up, but
    // the half-filled table is not handed out.
    ok = ok && sym != nullptr;
    // The cast takes its type from the slot, so nothing checks that the name belongs to it: a new
    // entry needs the matching pair here and a stub in kMissing.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.free, "curl_free");
  // A library too old to have all of these is as good as none; it stays loaded, unused.
  return ok ? &api : nullptr;
}

#else

// This version cannot return null, so curlAvailable() is true in a linked build and the stubs stay
// unused.
const CurlApi* load() {
  static constexpr CurlApi api{
      .global_init = &::curl_global_init,
      .easy_init = &::curl_easy_init,
      .easy_cleanup = &::curl_easy_cleanup,
      .easy_reset = &::curl_easy_reset,
      .easy_setopt = &::curl_easy_setopt,
      .easy_getinfo = &::curl_easy_getinfo,
      .multi_init = &::curl_multi_init,
      .multi_cleanup = &::curl_multi_cleanup,
      .multi_add_handle = &::curl_multi_add_handle,
      .multi_remove_handle = &::curl_multi_remove_handle,
      .multi_perform = &::curl_multi_perform,
      .multi_poll = &::curl_multi_poll,
      .multi_info_read = &::curl_multi_info_read,
      .slist_append = &::curl_slist_append,
      .slist_free_all = &::curl_slist_free_all,
      .url = &::curl_url,
      .url_cleanup = &::curl_url_cleanup,
      .url_set = &::curl_url_set,
      .url_get = &::curl_url_get,
      .free = &::curl_free,
  };
  return &api;
}

#endif

// A failed load is remembered too: a library installed while the process runs is not picked up.
const CurlApi* loaded() {
  // Function-local static: loaded once, on first use, safely even if two threads race.
  static const CurlApi* const api = load();
  return api;
}

}  // namespace

// Both tables have static storage, so the reference may be kept.
const CurlApi& curl() {
  const CurlApi* api = loaded();
  return api ? *api : kMissing;
}

// Asks loaded() because curl() would hide a failure behind the stubs.
bool curlAvailable() { return loaded() != nullptr; }

// Any error gives nullopt, not just an absent part; with the stubs that is the answer for every
// part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl().url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  // The text belongs to libcurl's allocator, so it is copied and then given back through
  // curl_free.
  std::string s(text);
  curl().free(text);
  return s;
}

}  // namespace support
