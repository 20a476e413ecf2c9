// SoftSM4_Crypto: its four checks in order, the length query, and its output against OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "openssl_reference.h"
#include "skf.h"
#include "support/hex.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Drives SoftSM4_Crypto with bad arguments, as a length query and as a real cipher, using one key
// and IV that the fixture sets up afresh for each test. The second argument is 1 to encrypt and 0
// to decrypt. The last one works both ways: it brings in the room in the output buffer and takes
// back the length of the result. That is why the tests set it again before reusing it for another
// call.
class SoftSm4Test : public ::testing::Test {
 protected:
  Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
  Bytes iv = Hex("000102030405060708090A0B0C0D0E0F");
};

TEST_F(SoftSm4Test, ChecksInOrderAndLeavesOutputsAloneOnError) {
  struct Case {
    const char* name;
    ULONG alg;
    ULONG input_len;
    bool null_iv;
    ULONG out_size;
    bool null_input, null_key, null_out_len;
    ULONG expected;
  };
  // Rows with several faults pin down the order, because the first check to fail decides the code.
  // OFB with 15 bytes, no IV and no room reports the algorithm; CBC with 17 bytes and no IV
  // reports the length; CBC with 32 bytes, no IV and room for 16 reports the IV. The size is thus
  // checked after those three.
  const Case cases[] = {
      {"other algorithm, everything else valid", SGD_SM4_MAC, 16, false, 64, false, false, false,
       SAR_KEYINFOTYPEERR},
      {"SM1 ECB", 0x00000101u, 16, false, 64, false, false, false, SAR_KEYINFOTYPEERR},
      {"algorithm before length", SGD_SM4_OFB, 15, true, 0, false, false, false, SAR_KEYINFOTYPEERR},
      {"length 0", SGD_SM4_ECB, 0, false, 64, false, false, false, SAR_INDATALENERR},
      {"length 15", SGD_SM4_ECB, 15, false, 64, false, false, false, SAR_INDATALENERR},
      {"length 17", SGD_SM4_CBC, 17, false, 64, false, false, false, SAR_INDATALENERR},
      {"length before IV", SGD_SM4_CBC, 17, true, 64, false, false, false, SAR_INDATALENERR},
      {"CBC without IV", SGD_SM4_CBC, 16, true, 64, false, false, false, SAR_INVALIDPARAMERR},
      {"IV before size", SGD_SM4_CBC, 32, true, 16, false, false, false, SAR_INVALIDPARAMERR},
      {"size one below", SGD_SM4_ECB, 32, false, 31, false, false, false, SAR_BUFFER_TOO_SMALL},
      {"null input", SGD_SM4_ECB, 16, false, 64, true, false, false, SAR_INVALIDPARAMERR},
      {"null key", SGD_SM4_CBC, 16, false, 64, false, true, false, SAR_INVALIDPARAMERR},
      {"null length pointer", SGD_SM4_ECB, 16, false, 64, false, false, true, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both buffers hold 64 bytes, more than the longest input length in the table. The output
    // starts as EE throughout, so a stray write would show in the comparison below.
    Bytes input(64, 0x11);
    Bytes output(64, 0xEE);
    ULONG out_len = c.out_size;
    const ULONG rv = SoftSM4_Crypto(c.alg, 1, c.null_input ? nullptr : input.data(), c.input_len,
                                    c.null_key ? nullptr : key.data(), c.null_iv ? nullptr : iv.data(),
                                    output.data(), c.null_out_len ? nullptr : &out_len);
    EXPECT_EQ(rv, c.expected);
    // On an error the caller's size is not replaced by the length needed. In the row with a null
    // length pointer the variable is never passed, so this holds by itself there.
    EXPECT_EQ(out_len, c.out_size);
    EXPECT_EQ(output, Bytes(64, 0xEE));
  }
}

TEST_F(SoftSm4Test, LengthQueryNeedsTheFullSizeWithOrWithoutBuffer) {
  Bytes input(32, 0x22);
  // With a null output buffer the call reports the length, but the size passed in must already be
  // large enough: 32 for 32 input bytes.
  ULONG out_len = 32;
  EXPECT_EQ(SoftSM4_Crypto(SGD_SM4_ECB, 1, input.data(), 32, key.data(), nullptr, nullptr, &out_len),
            SAR_OK);
  EXPECT_EQ(out_len, 32u);

  // A larger size is replaced by the true length, so 100 comes back as 32. The query works for
  // decryption as well.
  out_len = 100;
  EXPECT_EQ(SoftSM4_Crypto(SGD_SM4_CBC, 0, input.data(), 32, key.data(), iv.data(), nullptr, &out_len),
            SAR_OK);
  EXPECT_EQ(out_len, 32u);

  for (bool with_buffer : {false, true}) {
    SCOPED_TRACE(with_buffer ? "with buffer" : "null buffer");
    Bytes output(32, 0xEE);
    // One byte short is refused even when there is no buffer to overrun, so a query that starts
    // from size 0 would not learn the length.
    out_len = 31;
    EXPECT_EQ(SoftSM4_Crypto(SGD_SM4_ECB, 1, input.data(), 32, key.data(), nullptr,
                             with_buffer ? output.data() : nullptr, &out_len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out_len, 31u);
    EXPECT_EQ(output, Bytes(32, 0xEE));
  }
}

TEST_F(SoftSm4Test, StandardExampleAndRoundTrips) {
  // The plaintext of the standard's example is the key itself.
  Bytes input = key;
  Bytes output(16);
  ULONG out_len = 16;
  ASSERT_EQ(SoftSM4_Crypto(SGD_SM4_ECB, 1, input.data(), 16, key.data(), nullptr, output.data(), &out_len),
            SAR_OK);
  EXPECT_EQ(ToHex(output), "68 1E DF 34 D2 06 96 5E 86 B3 E9 4F 53 6E 42 46");

  // A fixed seed gives the same data on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  // The last length is 4112 bytes, 257 blocks, which leaves one block over after a round 4096.
  for (ULONG length : {16u, 32u, 48u, 1024u, 4096u + 16u}) {
    for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
      SCOPED_TRACE(::testing::Message() << length << (alg == SGD_SM4_ECB ? " ECB" : " CBC"));
      Bytes plain(length);
      for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
      // The IV is passed as a writable pointer, so a copy is kept to show that chaining does not
      // update the caller's bytes.
      const Bytes iv_before = iv;
      Bytes cipher(length);
      out_len = length;
      ASSERT_EQ(SoftSM4_Crypto(alg, 1, plain.data(), length, key.data(), iv.data(), cipher.data(), &out_len),
                SAR_OK);
      EXPECT_EQ(out_len, length);
      EXPECT_EQ(iv, iv_before);
      // An empty IV makes the reference choose ECB, so the IV is handed over just for the CBC
      // algorithm.
      EXPECT_EQ(ToHex(cipher),
                ToHex(testing::OpenSslSm4(true, key, alg == SGD_SM4_CBC ? iv : Bytes{}, plain)));
      // In place, decrypting gives the input back.
      Bytes buffer = cipher;
      out_len = length;
      ASSERT_EQ(SoftSM4_Crypto(alg, 0, buffer.data(), length, key.data(), iv.data(), buffer.data(), &out_len),
                SAR_OK);
      EXPECT_EQ(buffer, plain);
    }
  }
}

TEST_F(SoftSm4Test, EcbIgnoresTheIv) {
  // Three equal blocks, encrypted once with an IV and once with a null one. Had the IV been mixed
  // in, the first result would differ from the second.
  Bytes input(48, 0x5A);
  Bytes with_iv(48), without_iv(48);
  ULONG len1 = 48, len2 = 48;
  ASSERT_EQ(SoftSM4_Crypto(SGD_SM4_ECB, 1, input.data(), 48, key.data(), iv.data(), with_iv.data(), &len1),
            SAR_OK);
  ASSERT_EQ(SoftSM4_Crypto(SGD_SM4_ECB, 1, input.data(), 48, key.data(), nullptr, without_iv.data(), &len2),
            SAR_OK);
  EXPECT_EQ(with_iv, without_iv);
}

}  // namespace
}  // namespace qvskf
