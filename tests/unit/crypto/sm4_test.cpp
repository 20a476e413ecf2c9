// SM4: the standard's example, and every engine against OpenSSL on random data of every length,
// in place and out of place, ECB and CBC, both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "crypto/sm4_engine.h"
#include "openssl_reference.h"
#include "support/hex.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

const Bytes kStandardKey = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const Bytes kStandardCipher = Hex("68 1E DF 34 D2 06 96 5E 86 B3 E9 4F 53 6E 42 46");
const Bytes kStandardMillionCipher = Hex("59 52 98 C7 C6 FD 27 1F 04 02 F8 04 C3 3D 3F 66");

std::span<const std::uint8_t, kSm4KeySize> Key(const Bytes& key) {
  return std::span<const std::uint8_t, kSm4KeySize>(key.data(), kSm4KeySize);
}

std::vector<sm4::Engine> AvailableEngines() {
  std::vector<sm4::Engine> engines;
  for (auto engine : sm4::kAllEngines) {
    if (sm4::EngineAvailable(engine)) engines.push_back(engine);
  }
  return engines;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(Sm4, StandardExampleOneBlockEncryptsAndDecrypts) {
  Sm4Context context;
  SM4_SetKey(context, Key(kStandardKey));
  EXPECT_EQ(context.direction, kSm4Encrypt);
  Bytes block = kStandardKey;  // the standard's plaintext is its key
  SM4_CryptBlock(context.round_keys, block.data(), block.data());
  EXPECT_EQ(ToHex(block), ToHex(kStandardCipher));

  SM4_SetDecryptKey(context, Key(kStandardKey));
  EXPECT_EQ(context.direction, kSm4Decrypt);
  SM4_CryptBlock(context.round_keys, block.data(), block.data());
  EXPECT_EQ(ToHex(block), ToHex(kStandardKey));
}

// The engine used is the fastest one the CPU has, and the VAES engine is there exactly when the
// CPU reports VAES, AVX2 and AES-NI. Under an emulated CPU without VAES this is the test that
// the choice falls back to the AES-NI/AVX2 engine.
TEST(Sm4, BestEngineIsTheFastestAvailable) {
  sm4::Engine fastest = sm4::Engine::kTable;
  for (auto engine : sm4::kAllEngines) {
    if (sm4::EngineAvailable(engine)) fastest = engine;
  }
  EXPECT_EQ(sm4::EngineName(sm4::BestEngine()), std::string(sm4::EngineName(fastest)));
  EXPECT_TRUE(sm4::EngineAvailable(sm4::Engine::kTable));
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  const bool vaes = __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("aes");
  EXPECT_EQ(sm4::EngineAvailable(sm4::Engine::kVaesAvx2), vaes);
  // Every wider engine needs what the narrower ones need.
  if (sm4::EngineAvailable(sm4::Engine::kVaesAvx2)) {
    EXPECT_TRUE(sm4::EngineAvailable(sm4::Engine::kAesNiAvx2));
  }
#endif
}

// A single block takes the same path on all SIMD engines, so the table core and the best engine
// cover every single-block path.
TEST(Sm4, StandardExampleMillionEncryptionsOnTableAndBestEngine) {
  for (auto engine : {sm4::Engine::kTable, sm4::BestEngine()}) {
    SCOPED_TRACE(sm4::EngineName(engine));
    Sm4RoundKeys rk;
    sm4::ExpandKey(engine, kStandardKey.data(), rk);
    Bytes block = kStandardKey;
    for (int i = 0; i < 1000000; ++i) sm4::CryptBlocks(engine, rk, block.data(), block.data(), 1);
    EXPECT_EQ(ToHex(block), ToHex(kStandardMillionCipher));
  }
}

TEST(Sm4, KeyExpansionAgreesAcrossEnginesAndDecryptKeysAreReversed) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const Bytes key = RandomBytes(rng, 16);
    Sm4RoundKeys table;
    sm4::ExpandKey(sm4::Engine::kTable, key.data(), table);
    for (auto engine : AvailableEngines()) {
      Sm4RoundKeys other;
      sm4::ExpandKey(engine, key.data(), other);
      EXPECT_EQ(0, std::memcmp(table, other, sizeof table)) << sm4::EngineName(engine);
    }
    Sm4Context decrypt;
    SM4_SetDecryptKey(decrypt, Key(key));
    for (std::size_t i = 0; i < kSm4Rounds; ++i) EXPECT_EQ(decrypt.round_keys[i], table[31 - i]);
  }
}

// The key expansion with one block encrypted alongside gives the same round keys and the same
// block as the two done one after the other, on every engine, in place too; and the one-block
// call encrypts and decrypts the same.
TEST(Sm4, ExpandKeyEncryptBlockEqualsExpandThenEncrypt) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    const Bytes key = RandomBytes(rng, 16);
    const Bytes block = RandomBytes(rng, 16);
    Sm4RoundKeys expected_keys;
    sm4::ExpandKey(sm4::Engine::kTable, key.data(), expected_keys);
    Bytes expected(16);
    sm4::CryptBlocks(sm4::Engine::kTable, expected_keys, block.data(), expected.data(), 1);
    for (auto engine : AvailableEngines()) {
      SCOPED_TRACE(sm4::EngineName(engine));
      Sm4RoundKeys keys;
      Bytes buffer = block;
      sm4::ExpandKeyEncryptBlock(engine, key.data(), keys, buffer.data(), buffer.data());
      EXPECT_EQ(0, std::memcmp(keys, expected_keys, sizeof keys));
      EXPECT_EQ(ToHex(buffer), ToHex(expected));
      // The one-block call that keeps no round keys, both ways.
      Bytes once = block;
      sm4::CryptOneBlockWithKey(engine, key.data(), true, once.data(), once.data());
      EXPECT_EQ(ToHex(once), ToHex(expected));
      sm4::CryptOneBlockWithKey(engine, key.data(), false, once.data(), once.data());
      EXPECT_EQ(ToHex(once), ToHex(block));
    }
  }
}

// Every length from 0 to 1,024 bytes (whole blocks of it), every engine, ECB and CBC, both
// directions, in place and out of place, against OpenSSL.
TEST(Sm4, EveryEngineEqualsOpenSslOnRandomInputs) {
  std::mt19937 rng(2024);
  for (std::size_t length = 0; length <= 1024; ++length) {
    const std::size_t whole = length / kSm4BlockSize * kSm4BlockSize;
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 16);
    const Bytes input = RandomBytes(rng, length);
    const Bytes whole_input(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(whole));
    for (bool encrypt : {true, false}) {
      for (bool cbc : {false, true}) {
        const Bytes expected = testing::OpenSslSm4(encrypt, key, cbc ? iv : Bytes{}, whole_input);
        Sm4Context context;
        if (encrypt) {
          SM4_SetKey(context, Key(key));
        } else {
          SM4_SetDecryptKey(context, Key(key));
        }
        for (auto engine : AvailableEngines()) {
          for (bool in_place : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "length " << length << (encrypt ? " encrypt " : " decrypt ")
                         << (cbc ? "CBC " : "ECB ") << sm4::EngineName(engine)
                         << (in_place ? " in place" : " out of place"));
            Bytes buffer = whole_input;
            Bytes output(whole, 0xEE);
            std::uint8_t* out = in_place ? buffer.data() : output.data();
            const std::size_t blocks = whole / kSm4BlockSize;
            if (!cbc) {
              sm4::CryptBlocks(engine, context.round_keys, buffer.data(), out, blocks);
            } else {
              Bytes chain = iv;
              if (encrypt) {
                sm4::CbcEncryptBlocks(context.round_keys, chain.data(), buffer.data(), out, blocks);
              } else {
                sm4::CbcDecryptBlocks(engine, context.round_keys, chain.data(), buffer.data(), out,
                                      blocks);
              }
            }
            const Bytes& got = in_place ? buffer : output;
            ASSERT_EQ(ToHex(got), ToHex(expected));
          }
        }
      }
    }
  }
}

// Inputs longer than one call of the widest kernel: the CBC chain carries from one call to the
// next and to the narrower engine that does what is left. Block counts around the kernel sizes
// (8, 32 and 64 blocks).
TEST(Sm4, EveryEngineEqualsOpenSslAcrossKernelCalls) {
  std::mt19937 rng(77);
  const Bytes key = RandomBytes(rng, 16);
  const Bytes iv = RandomBytes(rng, 16);
  Sm4Context encrypt_context;
  SM4_SetKey(encrypt_context, Key(key));
  Sm4Context decrypt_context;
  SM4_SetDecryptKey(decrypt_context, Key(key));
  for (std::size_t blocks : {63, 64, 65, 71, 72, 127, 128, 129, 200, 1000}) {
    const Bytes input = RandomBytes(rng, blocks * kSm4BlockSize);
    const Bytes ecb = testing::OpenSslSm4(true, key, Bytes{}, input);
    const Bytes cbc = testing::OpenSslSm4(false, key, iv, input);
    for (auto engine : AvailableEngines()) {
      SCOPED_TRACE(::testing::Message() << blocks << " blocks " << sm4::EngineName(engine));
      Bytes out(input.size());
      sm4::CryptBlocks(engine, encrypt_context.round_keys, input.data(), out.data(), blocks);
      ASSERT_EQ(ToHex(out), ToHex(ecb));
      Bytes buffer = input;  // in place
      Bytes chain = iv;
      sm4::CbcDecryptBlocks(engine, decrypt_context.round_keys, chain.data(), buffer.data(),
                            buffer.data(), blocks);
      ASSERT_EQ(ToHex(buffer), ToHex(cbc));
      EXPECT_EQ(ToHex(chain), ToHex(Bytes(input.end() - 16, input.end())));
    }
  }
}

// The public routines: whole blocks only, a partial last block is neither read nor written, and
// the caller's IV is never written.
TEST(Sm4, PublicRoutinesTouchWholeBlocksOnlyAndLeaveTheIvAlone) {
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes iv = Hex("0F0E0D0C0B0A09080706050403020100");
  Bytes input(40);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  const Bytes whole(input.begin(), input.begin() + 32);
  for (bool cbc : {false, true}) {
    SCOPED_TRACE(cbc ? "CBC" : "ECB");
    Sm4Context context;
    SM4_SetKey(context, Key(key));
    Bytes output(40, 0xEE);
    Bytes iv_copy = iv;
    if (cbc) {
      SM4_CryptCbc(context, std::span<const std::uint8_t, 16>(iv_copy.data(), 16), input, output);
    } else {
      SM4_CryptEcb(context, input, output);
    }
    EXPECT_EQ(ToHex(Bytes(output.begin(), output.begin() + 32)),
              ToHex(testing::OpenSslSm4(true, key, cbc ? iv : Bytes{}, whole)));
    EXPECT_EQ(ToHex(Bytes(output.begin() + 32, output.end())), ToHex(Bytes(8, 0xEE)));
    EXPECT_EQ(ToHex(iv_copy), ToHex(iv));
  }
}

TEST(Sm4, CryptDriverChoosesDirectionAndMode) {
  std::mt19937 rng(99);
  const Bytes key = RandomBytes(rng, 16);
  const Bytes iv = RandomBytes(rng, 16);
  // One block (the key expansion and the block side by side), a few, and many.
  for (std::size_t length : {16, 32, 48, 64 * 16 + 48}) {
    const Bytes input = RandomBytes(rng, length);
    for (bool encrypt : {true, false}) {
      for (bool cbc : {false, true}) {
        SCOPED_TRACE(::testing::Message() << length << (encrypt ? " encrypt " : " decrypt ")
                                          << (cbc ? "CBC" : "ECB"));
        const Bytes expected = testing::OpenSslSm4(encrypt, key, cbc ? iv : Bytes{}, input);
        Bytes output(input.size());
        SM4_Crypt(input, Key(key), cbc ? iv.data() : nullptr, encrypt, output);
        EXPECT_EQ(ToHex(output), ToHex(expected));
        Bytes buffer = input;
        SM4_Crypt(buffer, Key(key), cbc ? iv.data() : nullptr, encrypt, buffer);
        EXPECT_EQ(ToHex(buffer), ToHex(expected)) << "in place";
      }
    }
  }
}

}  // namespace
}  // namespace qvskf
