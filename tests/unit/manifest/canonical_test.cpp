// Canonical JSON bytes and the manifest hash.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "manifest/manifest.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

using manifest::CanonicalJSON;
using manifest::ManifestHash;
using support::Array;
using support::Json;
using support::Object;

// A failed encoding is recorded without ending the test, and the empty text returned then keeps
// the caller from dereferencing a result that holds no bytes.
std::string canonical(const Json& v) {
  auto bytes = CanonicalJSON(v);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : "";
}

std::string fixture(const std::string& name) {
  return testutil::readFile(std::string(VMR_FIXTURES_DIR) + "/manifest/" + name);
}

// On a load error this returns a default Document, so a test that only compares two loaded
// documents should first check that they are not empty.
manifest::Document load(const std::string& yaml) {
  auto doc = manifest::LoadBytes(yaml, "velmora.yaml", "");
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
  return doc ? *doc : manifest::Document{};
}

TEST(Canonical, KeysComeInByteOrderWithoutWhiteSpace) {
  Object o{{"name", 1}, {"max_bytes", 2}, {"max_attempts", 3}, {"b", Array{}}, {"B", Object{}},
           {"a", Array{Json(), true, false}}, {"\xc3\xa9", "e"}, {"Z", "z"}};
  // Order goes by byte value, not by alphabet: "B" and "Z" precede "a", "max_attempts" precedes
  // "max_bytes" at the first differing letter, and "é" comes last because its first byte is 0xc3.
  EXPECT_EQ(canonical(o),
            R"({"B":{},"Z":"z","a":[null,true,false],"b":[],"max_attempts":3,"max_bytes":2,"name":1,"é":"e"})");
}

TEST(Canonical, TextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a & b>", R"("<a & b>")"},
      {"tab\there", R"("tab\there")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1b[0m\x01", R"("\u001b[0m\u0001")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},
      {"a\xff\xfe", R"("a\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(Json(c.in)), c.out) << c.out;
}

TEST(Canonical, Numbers) {
  struct Case {
    Json in;
    std::string out;
  };
  // Integers keep every digit, even at the ends of the 64-bit ranges. Doubles use the shortest
  // digits and switch to an exponent from 1e21 upwards and below 1e-6, so 1e20 is written out in
  // full and 1.4e-7 is not.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.0), "1"},
      {Json(0.5), "0.5"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.4e-7), "1.4e-7"},
      {Json(1e-6), "0.000001"},
      {Json(123456789.125), "123456789.125"},
      {Json(-1.5e300), "-1.5e+300"},
      {Json(0.1), "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.out;
  // JSON has no form for NaN or infinity, so encoding fails as a whole even when the value is
  // nested.
  EXPECT_FALSE(CanonicalJSON(Json(Array{Json(std::nan(""))})));
  EXPECT_FALSE(CanonicalJSON(Json(Object{{"x", std::numeric_limits<double>::infinity()}})));
}

TEST(Canonical, SmallestNormalisedDocument) {
  auto doc = load("version: 1\nstack: web\nenvironments:\n  production:\n    branch: main\nresources: {}\n");
  // The input gives no variables, yet the normalised form holds an empty object for them, so
  // leaving them out has one fixed spelling in the hash.
  EXPECT_EQ(canonical(doc.normalized),
            R"({"environments":{"production":{"branch":"main","variables":{}}},"resources":{},"stack":"web","version":1})");
}

TEST(Canonical, HashIsStableAcrossDecodingsAndWritingStyles) {
  const auto full = load(fixture("full.yaml"));
  const auto again = load(fixture("full.yaml"));
  const auto reordered = load(fixture("reordered.yaml"));
  // Without this check, two failed loads would give equal empty documents and the comparisons
  // below would prove nothing.
  ASSERT_FALSE(full.normalized.empty());
  EXPECT_EQ(canonical(full.normalized), canonical(again.normalized));
  EXPECT_EQ(canonical(full.raw), canonical(again.raw));
  EXPECT_EQ(canonical(full.normalized), canonical(reordered.normalized));

  const std::string hash = ManifestHash(full.normalized);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ManifestHash(reordered.normalized), hash);

  std::string changed = fixture("full.yaml");
  // The 14 is the length of "memory_mb: 256". The fixture must contain that text, since otherwise
  // find returns npos and replace throws.
  changed.replace(changed.find("memory_mb: 256"), 14, "memory_mb: 512");
  EXPECT_NE(ManifestHash(load(changed).normalized), hash);
}

TEST(Canonical, HashOfKnownContent) {
  // SHA-256 of the two bytes {}.
  EXPECT_EQ(ManifestHash(Object{}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // A value that cannot be encoded has no hash, and the result is an empty string, not a digest.
  EXPECT_EQ(ManifestHash(Object{{"x", std::nan("")}}), "");
}

}  // namespace
