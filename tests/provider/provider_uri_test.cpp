// provider_uri_test.cpp - the skf: URI grammar: what parses to what, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uri.h"

namespace provider_test {
namespace {

using qvskf_provider::FormatKeyUri;
using qvskf_provider::KeyUri;
using qvskf_provider::KeyUse;
using qvskf_provider::ParseKeyUri;

// An attribute left out of the text comes back as an empty string, and a missing use comes back as
// sign; each row checks all five fields, so these defaults are tested along with the values.
TEST(KeyUriTest, ValidUrisParse) {
  struct Case {
    std::string text;
    std::string key, app, container;
    KeyUse use;
    std::string pin_file;
  };
  // The text is split before it is decoded, and decoded once: "odd%3Bname%251" stays one value and
  // gives "odd;name%1". Only the first '=' separates name from value, so "key=a=b" gives "a=b".
  // The scheme matches in either case, and the empty pieces left by ";;" are skipped.
  const std::vector<Case> cases = {
      {"skf:", "", "", "", KeyUse::kSign, ""},
      {"SKF:key=a", "a", "", "", KeyUse::kSign, ""},
      {"skf:key=tok1;app=DEFAULT_APP;container=c1;use=exchange", "tok1", "DEFAULT_APP", "c1", KeyUse::kExchange, ""},
      {"skf:container=odd%3Bname%251;use=sign", "", "", "odd;name%1", KeyUse::kSign, ""},
      {"skf:key=second%20key;;", "second key", "", "", KeyUse::kSign, ""},
      {"skf:key=a=b", "a=b", "", "", KeyUse::kSign, ""},
      {"skf:pin-source=file:/run/pin%3B1", "", "", "", KeyUse::kSign, "/run/pin;1"},
      {"skf:key=%e4%b8%ad", "\xe4\xb8\xad", "", "", KeyUse::kSign, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto uri = ParseKeyUri(c.text, error);
    // The lines below dereference the result, so a refused row has to end the test here.
    ASSERT_TRUE(uri.has_value()) << error;
    EXPECT_EQ(uri->key, c.key);
    EXPECT_EQ(uri->app, c.app);
    EXPECT_EQ(uri->container, c.container);
    EXPECT_EQ(uri->use, c.use);
    EXPECT_EQ(uri->pin_file, c.pin_file);
  }
}

TEST(KeyUriTest, InvalidUrisAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The encoding rows cover an escape cut short, digits that are not hex, and %00, which is
  // refused although its digits are valid. An empty "app=" is an error, while leaving app out is
  // not.
  const std::vector<Case> cases = {
      {"file:key.pem", "not an skf: URI"},
      {"skf", "not an skf: URI"},
      {"skf:key", "attribute without a value"},
      {"skf:key=a;key=b", "given twice"},
      {"skf:slot=1", "unknown attribute: slot"},
      {"skf:use=decrypt", "use must be sign or exchange"},
      {"skf:pin-value=123456", "never given in the URI"},
      {"skf:pin=123456", "never given in the URI"},
      {"skf:pin-source=env:PIN", "pin-source must be file:PATH"},
      {"skf:pin-source=file:", "pin-source must be file:PATH"},
      {"skf:key=%4", "bad percent-encoding"},
      {"skf:key=%", "bad percent-encoding"},
      {"skf:key=a%zz", "bad percent-encoding"},
      {"skf:key=a%00b", "bad percent-encoding"},
      {"skf:app=", "app is empty"},
      {"skf:container=", "container is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseKeyUri(c.text, error).has_value());
    // The reason only has to occur within the message, which may say more around it.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(KeyUriTest, FormattedUriParsesBackToTheSameKey) {
  KeyUri uri;
  // The key holds both separators, the escape character and a space; the container holds bytes
  // outside printable ASCII. Written out unescaped, the ';' would end the key early.
  uri.key = "a;b=c%d e";
  uri.app = "APP";
  uri.container = "\x01\xff";
  uri.use = KeyUse::kExchange;
  std::string error;
  const auto back = ParseKeyUri(FormatKeyUri(uri), error);
  ASSERT_TRUE(back.has_value()) << error << " " << FormatKeyUri(uri);
  EXPECT_EQ(back->key, uri.key);
  EXPECT_EQ(back->app, uri.app);
  EXPECT_EQ(back->container, uri.container);
  EXPECT_EQ(back->use, uri.use);
}

}  // namespace
}  // namespace provider_test
