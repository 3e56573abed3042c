// vmr-local's side of a plan or deploy request: the request body as it arrives, its "manifest"
// member converted from JSON into manifest values and run through the manifest library. Whatever
// is accepted has a hash and a canonical form that reads back as JSON.
#include "fuzz_util.h"
#include "local/api/manifest_input.h"
#include "local/deploy/planner.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = support::parseJson(fuzz::asText(data, size));
  if (!body) return 0;
  (void)local::api::toManifestValue(*body);
  const support::Json* member = body->find("manifest");
  auto valid = local::api::validateManifest(member, "shop", "production");
  if (!valid) return 0;
  FUZZ_CHECK(valid->hash.size() == 64);
  FUZZ_CHECK(support::parseJson(local::deploy::canonical(support::Json(valid->normalized))).has_value());
  return 0;
}
