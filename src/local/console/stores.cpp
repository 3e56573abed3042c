// kv stores, buckets and queues as the console shows them, read through the runtime's own store
// functions so that values come out as workers read them.
#include <fmt/format.h>

#include "local/console/endpoints.h"
#include "local/console/places.h"
#include "local/console/value_preview.h"
#include "local/http/request.h"
#include "local/store/unix_time.h"
#include "local/runtime/wire_values.h"
#include "support/utf8.h"

namespace local::console {
namespace {

constexpr std::int64_t kMaxKeys = 100;
constexpr std::int64_t kMaxQueueMessages = 100;

// Failures of the runtime's store calls leave as 503 with the store's own message, apart from the
// errors of resourceOf and queryInt, which the handlers pass on unchanged.
ServiceError storeError(const std::string& message) {
  return ServiceError{503, "store_unavailable", fmt::format("The store could not be read: {}", message), {}};
}

// A missing or non-integer time becomes JSON null, so a key without an expiration does not show as
// a date in 1970.
support::Json timeOrNull(const support::Json* unixSeconds) {
  if (!unixSeconds || !unixSeconds->isInt()) return support::Json(nullptr);
  return support::Json(store::formatTime(unixSeconds->asInt()));
}

// Bucket and queue times are kept in milliseconds.
support::Json timeOfMillis(const support::Json* millis) {
  if (!millis || !millis->isInt()) return support::Json(nullptr);
  // formatTime takes seconds, and integer division drops the rest: 1700000000999 becomes
  // 1700000000.
  return support::Json(store::formatTime(millis->asInt() / 1000));
}

// A kv value comes from the store as bytes ({"base64": ...}). A list shows text by its first
// bytes and anything else only by its size; `size` is the whole value's length in bytes and
// `complete` says whether `value` is all of it.
void putShownValue(support::Object& o, const support::Json& wire) {
  auto bytes = runtime::bytesFrom(wire, "the value");
  if (!bytes) {
    // Not readable as bytes: `size` and `complete` are left out, which tells this case from binary
    // data, where `value` is null too but the size is given.
    o["value"] = nullptr;
    return;
  }
  // The whole value is checked, not its first bytes: a stray byte far beyond the preview makes it
  // binary, and previewOf needs valid characters to find its cut.
  bool text = support::validUtf8(*bytes);
  std::string_view shown = text ? previewOf(*bytes) : std::string_view();
  o["value"] = text ? support::Json(std::string(shown)) : support::Json(nullptr);
  o["size"] = static_cast<std::int64_t>(bytes->size());
  // 1500 bytes of ASCII give 1024 shown and false; 3 bytes that are not UTF-8 give size 3 and
  // false, since none of them is shown.
  o["complete"] = text && shown.size() == bytes->size();
}

// ?key=K: one key's whole value ({"name", "size", "text" or "base64"}); 404 when the key is not
// there (or has expired).
Expected<Reply> kvValue(runtime::WorkerData& data, const ResourcePlace& place, const std::string& key) {
  support::Object args;
  args["key"] = key;
  auto got = data.kvGet(place.environmentId, place.name, support::Json(std::move(args)));
  if (!got) return std::unexpected(storeError(got.error()));
  auto bytes = runtime::bytesFrom(*got, "the value");
  // For an absent key kvGet succeeds with a result that holds no bytes, so the 404 is decided here
  // and the 503 above is left for failures of the store.
  if (!bytes) return std::unexpected(notFound(fmt::format("The store holds no key {}.", key)));
  support::Object out = wholeValue(*bytes).asObject();
  out["name"] = key;
  return Reply{200, std::move(out)};
}

}  // namespace

Expected<Reply> kvKeys(Call& c, runtime::WorkerData& data) {
  auto place = resourceOf(c, "kv");
  if (!place) return std::unexpected(place.error());
  // `key` turns the listing into a single read; prefix, cursor and limit are then ignored, even a
  // bad limit.
  if (auto key = c.query("key")) return kvValue(data, *place, *key);
  auto limit = http::queryInt(c, "limit", 1, kMaxKeys, 50);
  if (!limit) return std::unexpected(limit.error());
  support::Object args;
  args["prefix"] = c.query("prefix").value_or("");
  args["cursor"] = c.query("cursor").value_or("");
  args["limit"] = *limit;
  auto listed = data.kvList(place->environmentId, place->name, support::Json(std::move(args)), true);
  if (!listed) return std::unexpected(storeError(listed.error()));
  support::Array keys;
  const support::Json* found = listed->find("keys");
  // One branch is a temporary, so the loop runs over a copy of the array that lives until the loop
  // ends; an answer without a `keys` array gives an empty page, not an error.
  for (const auto& k : found && found->isArray() ? found->asArray() : support::Array{}) {
    support::Object o;
    o["name"] = *k.find("name");
    putShownValue(o, *k.find("value"));
    o["expiration"] = timeOrNull(k.find("expiration"));
    keys.emplace_back(std::move(o));
  }
  support::Object out;
  out["keys"] = std::move(keys);
  out["cursor"] = listed->find("cursor") ? *listed->find("cursor") : support::Json(nullptr);
  // Without the field the list counts as complete, so a client that pages until then stops.
  out["list_complete"] = listed->find("list_complete") ? *listed->find("list_complete") : support::Json(true);
  return Reply{200, std::move(out)};
}

Expected<Reply> bucketObjects(Call& c, runtime::WorkerData& data) {
  auto place = resourceOf(c, "bucket");
  if (!place) return std::unexpected(place.error());
  support::Object args;
  args["prefix"] = c.query("prefix").value_or("");
  auto listed = data.bucketList(place->environmentId, place->name, support::Json(std::move(args)));
  if (!listed) return std::unexpected(storeError(listed.error()));
  // The list sits one level down, as {"object": {"objects": [...]}}; a missing level gives an
  // empty list.
  const support::Json* object = listed->find("object");
  const support::Json* objects = object ? object->find("objects") : nullptr;
  support::Array list;
  for (const auto& o : objects && objects->isArray() ? objects->asArray() : support::Array{}) {
    support::Object shown;
    shown["key"] = *o.find("key");
    shown["size"] = *o.find("size");
    shown["etag"] = *o.find("etag");
    shown["uploaded"] = timeOfMillis(o.find("uploaded"));
    list.emplace_back(std::move(shown));
  }
  support::Object out;
  out["objects"] = std::move(list);
  return Reply{200, std::move(out)};
}

Expected<Reply> queue(Call& c, runtime::WorkerData& data) {
  auto place = resourceOf(c, "queue");
  if (!place) return std::unexpected(place.error());
  auto state = data.queueState(place->environmentId, place->name, kMaxQueueMessages);
  if (!state) return std::unexpected(storeError(state.error()));
  support::Object out = state->asObject();
  const support::Json* messages = state->find("messages");
  support::Array list;
  for (const auto& m : messages && messages->isArray() ? messages->asArray() : support::Array{}) {
    support::Object shown = m.asObject();
    shown["created_at"] = timeOfMillis(m.find("created_at"));
    list.emplace_back(std::move(shown));
  }
  // Replaces the raw messages copied with the state, and gives an empty array when there were
  // none.
  out["messages"] = std::move(list);
  return Reply{200, std::move(out)};
}

}  // namespace local::console
