/*
 * Provides SM4 in ECB and CBC mode on the fastest engine the processor supports. The SM4_
 * functions work out the block count, ask BestEngine for an engine and pass the work to the sm4
 * functions, which choose between table, SIMD and VAES kernels. Encryption and decryption run the
 * same rounds and differ only in the order of the round keys, so a context must be set up for its
 * direction before use. Bytes beyond the last whole block are neither read nor written; padding is
 * the caller's business.
 */
#include "crypto/sm4.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/scoped_wipe.h"
#include "crypto/sm4_engine.h"

namespace qvskf {
namespace sm4 {
namespace {

// CBC decryption works through this many blocks at a time: enough for the widest kernel, and
// the copy of the ciphertext it keeps for the chaining stays small.
inline constexpr std::size_t kCbcChunkBlocks = 64;

void XorBlock(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
  // `out` may be the same block as `a` or `b`, since each byte is read before it is written.
  for (std::size_t i = 0; i < kSm4BlockSize; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

}  // namespace

const char* EngineName(Engine engine) {
  switch (engine) {
    case Engine::kTable:
      return "table";
    case Engine::kAesNiAvx:
      return "aesni-avx";
    case Engine::kAesNiAvx2:
      return "aesni-avx2";
    case Engine::kVaesAvx2:
      return "vaes-avx2";
  }
  return "unknown";
}

bool EngineAvailable(Engine engine) {
  switch (engine) {
    case Engine::kTable:
      // Needs no processor feature, so BestEngine has something to fall back on.
      return true;
    case Engine::kAesNiAvx:
      return CpuHasAesNiAvx();
    case Engine::kAesNiAvx2:
      return CpuHasAesNiAvx2();
    case Engine::kVaesAvx2:
      return CpuHasVaesAvx2();
  }
  return false;
}

Engine BestEngine() {
  // A function-local static: the processor is probed on the first call, and the initialisation is
  // thread-safe. The order of the tests is the order of preference.
  static const Engine best = [] {
    if (EngineAvailable(Engine::kVaesAvx2)) return Engine::kVaesAvx2;
    if (EngineAvailable(Engine::kAesNiAvx2)) return Engine::kAesNiAvx2;
    if (EngineAvailable(Engine::kAesNiAvx)) return Engine::kAesNiAvx;
    return Engine::kTable;
  }();
  return best;
}

// There is no direction parameter: the order of the round keys alone decides whether this encrypts
// or decrypts.
void CryptBlocks(Engine engine, const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                 std::uint8_t* output, std::size_t blocks) {
  if (blocks == 0) return;
  switch (engine) {
    case Engine::kTable:
      TableCryptBlocks(round_keys, input, output, blocks);
      return;
    case Engine::kAesNiAvx:
      SimdCryptBlocks(false, round_keys, input, output, blocks);
      return;
    case Engine::kAesNiAvx2:
      SimdCryptBlocks(true, round_keys, input, output, blocks);
      return;
    case Engine::kVaesAvx2: {
      // The VAES kernel reports how many blocks it handled, and the SIMD kernel finishes the rest.
      // If it did 32 of 40, the remaining 8 start at byte 512.
      const std::size_t done = VaesCryptBlocks(round_keys, input, output, blocks);
      if (done < blocks) {
        SimdCryptBlocks(true, round_keys, input + done * kSm4BlockSize,
                        output + done * kSm4BlockSize, blocks - done);
      }
      return;
    }
  }
}

// `chain` holds the ciphertext block before `input` on entry and the last ciphertext block on
// return, so a long message can be decrypted in several calls.
void CbcDecryptBlocks(Engine engine, const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                      const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
  if (engine == Engine::kVaesAvx2) {
    const std::size_t done = VaesCbcDecryptBlocks(round_keys, chain, input, output, blocks);
    input += done * kSm4BlockSize;
    output += done * kSm4BlockSize;
    blocks -= done;
    // The tail goes to the narrower engine, so the loop below does not offer it to the VAES kernel
    // again. The loop continues from the chain as that kernel left it.
    engine = Engine::kAesNiAvx2;
  }
  // The ciphertext of a chunk is copied first: the chaining needs it after the output (which
  // may be the input) has been written.
  std::array<std::uint8_t, kCbcChunkBlocks * kSm4BlockSize> saved;
  while (blocks > 0) {
    // 150 blocks are handled as 64, 64 and 22.
    const std::size_t n = std::min(blocks, kCbcChunkBlocks);
    const std::size_t bytes = n * kSm4BlockSize;
    std::memcpy(saved.data(), input, bytes);
    // Unlike encryption, CBC decryption needs no earlier result, so the whole chunk runs through
    // the cipher at once and the chaining is applied afterwards.
    CryptBlocks(engine, round_keys, saved.data(), output, n);
    // Only the first block of a chunk depends on the previous chunk; the others use the saved
    // ciphertext just before them.
    XorBlock(output, output, chain);
    for (std::size_t i = 1; i < n; ++i) {
      XorBlock(output + i * kSm4BlockSize, output + i * kSm4BlockSize,
               saved.data() + (i - 1) * kSm4BlockSize);
    }
    // Taken from the copy, because with in-place decryption `input` holds plaintext by now.
    std::memcpy(chain, saved.data() + bytes - kSm4BlockSize, kSm4BlockSize);
    input += bytes;
    output += bytes;
    blocks -= n;
  }
}

// Each block needs the ciphertext of the one before, so there is nothing to run in parallel, and
// no engine is chosen.
void CbcEncryptBlocks(const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                      const std::uint8_t* input, std::uint8_t* output, std::size_t blocks) {
  TableCbcEncrypt(round_keys, chain, input, output, blocks);
}

void ExpandKey(Engine engine, const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  if (engine == Engine::kTable) {
    TableExpandKey(key, round_keys);
  } else {
    SimdExpandKey(key, round_keys);
  }
}

void ExpandKeyEncryptBlock(Engine engine, const std::uint8_t* key, Sm4RoundKeys& round_keys,
                           const std::uint8_t* input, std::uint8_t* output) {
  if (engine == Engine::kTable) {
    TableExpandKey(key, round_keys);
    TableCryptBlock(round_keys, input, output);
  } else {
    SimdExpandKeyEncryptBlock(key, round_keys, input, output);
  }
}

void CryptOneBlockWithKey(Engine engine, const std::uint8_t* key, bool encrypt,
                          const std::uint8_t* input, std::uint8_t* output) {
  if (engine == Engine::kTable) {
    Sm4RoundKeys round_keys;
    // The keys are made here for one block and do not outlive the call.
    ScopedWipe wipe_keys(round_keys);
    TableExpandKey(key, round_keys);
    // Reversed round keys turn the encryption rounds into decryption.
    if (!encrypt) std::reverse(std::begin(round_keys), std::end(round_keys));
    TableCryptBlock(round_keys, input, output);
  } else {
    SerialCryptOneBlock(key, encrypt, input, output);
  }
}

}  // namespace sm4

void SM4_SetKey(Sm4Context& context, std::span<const std::uint8_t, kSm4KeySize> key) {
  context.direction = kSm4Encrypt;
  sm4::ExpandKey(sm4::BestEngine(), key.data(), context.round_keys);
}

void SM4_SetDecryptKey(Sm4Context& context, std::span<const std::uint8_t, kSm4KeySize> key) {
  SM4_SetKey(context, key);
  // Must come after SM4_SetKey, which sets the direction to encryption. SM4_CryptCbc relies on
  // this field matching the key order.
  context.direction = kSm4Decrypt;
  std::reverse(std::begin(context.round_keys), std::end(context.round_keys));
}

void SM4_CryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                    std::uint8_t* output) {
  sm4::CryptBlocks(sm4::BestEngine(), round_keys, input, output, 1);
}

void SM4_CryptEcb(const Sm4Context& context, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output) {
  // Rounds down to what both spans can hold: 40 bytes in and 48 out give 2 blocks, and the last 16
  // output bytes stay as they were.
  const std::size_t blocks = std::min(input.size(), output.size()) / kSm4BlockSize;
  sm4::CryptBlocks(sm4::BestEngine(), context.round_keys, input.data(), output.data(), blocks);
}

void SM4_CryptCbc(const Sm4Context& context, std::span<const std::uint8_t, kSm4BlockSize> iv,
                  std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  const std::size_t blocks = std::min(input.size(), output.size()) / kSm4BlockSize;
  std::array<std::uint8_t, kSm4BlockSize> chain;  // the caller's IV stays as it is
  std::memcpy(chain.data(), iv.data(), kSm4BlockSize);
  // ECB can ignore the direction, but in CBC the XOR comes before the cipher when encrypting and
  // after it when decrypting.
  if (context.direction == kSm4Encrypt) {
    sm4::CbcEncryptBlocks(context.round_keys, chain.data(), input.data(), output.data(), blocks);
  } else {
    sm4::CbcDecryptBlocks(sm4::BestEngine(), context.round_keys, chain.data(), input.data(),
                          output.data(), blocks);
  }
}

void SM4_Crypt(std::span<const std::uint8_t> input, std::span<const std::uint8_t, kSm4KeySize> key,
               const std::uint8_t* iv, bool encrypt, std::span<std::uint8_t> output) {
  // A null `iv` selects ECB, any other CBC. The count chooses the path: one block, several blocks
  // to encrypt, or the general case at the end.
  const std::size_t blocks = std::min(input.size(), output.size()) / kSm4BlockSize;
  if (blocks == 1) {
    // One block: the round keys are made and used without being kept.
    std::array<std::uint8_t, kSm4BlockSize> block;
    ScopedWipe wipe_block(block);
    // Working on a copy lets `output` be the same memory as `input` or `iv`; it is written only
    // after both have been read.
    std::memcpy(block.data(), input.data(), kSm4BlockSize);
    if (encrypt && iv != nullptr) sm4::XorBlock(block.data(), block.data(), iv);
    sm4::CryptOneBlockWithKey(sm4::BestEngine(), key.data(), encrypt, block.data(), block.data());
    if (!encrypt && iv != nullptr) sm4::XorBlock(block.data(), block.data(), iv);
    std::memcpy(output.data(), block.data(), kSm4BlockSize);
    return;
  }
  Sm4Context context;
  ScopedWipe wipe_context(context);
  // One block has been dealt with above, so at least two are left here.
  if (encrypt && blocks > 0) {
    // The first block is encrypted while the key is expanded; for a one-block call that is
    // nearly the whole cost.
    std::array<std::uint8_t, kSm4BlockSize> first;
    ScopedWipe wipe_first(first);
    std::memcpy(first.data(), input.data(), kSm4BlockSize);
    if (iv != nullptr) sm4::XorBlock(first.data(), first.data(), iv);
    sm4::ExpandKeyEncryptBlock(sm4::BestEngine(), key.data(), context.round_keys, first.data(),
                               output.data());
    const std::span<const std::uint8_t> rest_in = input.subspan(kSm4BlockSize);
    const std::span<std::uint8_t> rest_out = output.subspan(kSm4BlockSize);
    // In CBC the first ciphertext block, just written to `output`, is the IV for the rest.
    // SM4_CryptCbc copies it before writing anything.
    if (iv != nullptr) {
      SM4_CryptCbc(context,
                   std::span<const std::uint8_t, kSm4BlockSize>(output.data(), kSm4BlockSize),
                   rest_in, rest_out);
    } else {
      SM4_CryptEcb(context, rest_in, rest_out);
    }
    return;
  }
  // Encryption gets here only with no whole block, and then the calls below write nothing.
  // Decryption comes here with none or with two or more.
  if (encrypt) {
    SM4_SetKey(context, key);
  } else {
    SM4_SetDecryptKey(context, key);
  }
  if (iv != nullptr) {
    SM4_CryptCbc(context, std::span<const std::uint8_t, kSm4BlockSize>(iv, kSm4BlockSize), input,
                 output);
  } else {
    SM4_CryptEcb(context, input, output);
  }
}

}  // namespace qvskf
