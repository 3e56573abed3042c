/*
 * Checks that base64 encoding and decoding undo each other for every byte value, and that decoding
 * yields no value for malformed text.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsEveryByteAtEveryPaddingLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string bytes = all.substr(0, n);
    std::string text = support::base64Encode(bytes);
    // Each started group of three bytes takes four characters: 256 bytes make 86 groups, so 344.
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
    EXPECT_EQ(support::base64Decode(text), bytes) << n;
  }
  EXPECT_EQ(support::base64Encode("\xff\xfe"), "//4=");
  EXPECT_EQ(support::base64Encode("hi!"), "aGkh");
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  struct Case {
    const char* text;
    const char* why;
  };
  // All but the first are four characters long, so a length check alone would not refuse them.
  for (const Case& c : std::initializer_list<Case>{
           {"aGk", "unpadded"},
           {"aG=k", "padding inside"},
           {" aG=", "a blank in front"},
           {"aG=\n", "a line end after"},
           {"aG-_", "the URL alphabet"},
           {"a===", "three padding characters"},
       })
    EXPECT_EQ(support::base64Decode(c.text), std::nullopt) << c.why;
}

}  // namespace
