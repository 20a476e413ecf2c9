// sm4_engine.h - the SM4 code paths behind sm4.h and the choice between them.
//
// Four engines compute the same function:
//   - kTable: the portable core, 32-bit round-function tables; always present, and the one
//     serial CBC encryption uses on every CPU (each block waits for the one before it, so the
//     short dependency chain of a table lookup wins there);
//   - kAesNiAvx: four blocks per 128-bit register, the S-box evaluated through the AES S-box
//     (AESENCLAST) between two affine maps done by byte shuffles; no secret-dependent memory
//     access;
//   - kAesNiAvx2: the same with eight blocks per 256-bit register (two AESENCLAST per register
//     where the CPU has no 256-bit AES instruction);
//   - kVaesAvx2: eight blocks per register with one 256-bit AESENCLAST (VAES) per S-box layer,
//     the words kept mapped through the S-box input map's linear part (sm4_mapped_tables.h),
//     eight register groups in flight, CBC decryption inside the kernel; whatever is left over
//     (fewer than eight blocks) goes through kAesNiAvx2.
// The three SIMD engines share the serial paths (sm4_x86_serial.cpp): the key expansion, a
// single block, and a one-block call with its key. The best engine is chosen once, by CPU
// feature, at first use. The tests run every available
// engine against the same vectors; nothing here is a switch of the shipped library.
#ifndef QVSKF_CRYPTO_SM4_ENGINE_H
#define QVSKF_CRYPTO_SM4_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/sm4.h"

namespace qvskf::sm4 {

enum class Engine : std::uint8_t { kTable, kAesNiAvx, kAesNiAvx2, kVaesAvx2 };

// Every engine, slowest first (the tests and the benchmark walk this list).
inline constexpr Engine kAllEngines[] = {Engine::kTable, Engine::kAesNiAvx, Engine::kAesNiAvx2,
                                         Engine::kVaesAvx2};

const char* EngineName(Engine engine);
[[nodiscard]] bool EngineAvailable(Engine engine);
[[nodiscard]] Engine BestEngine();

// ECB over `blocks` whole blocks with the given engine (which must be available).
void CryptBlocks(Engine engine, const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                 std::uint8_t* output, std::size_t blocks);

// CBC decryption over `blocks` whole blocks; chain holds the IV on entry and the last
// ciphertext block on return. output may be input.
void CbcDecryptBlocks(Engine engine, const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                      const std::uint8_t* input, std::uint8_t* output, std::size_t blocks);

// CBC encryption is serial; the table core does it on every CPU.
void CbcEncryptBlocks(const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                      const std::uint8_t* input, std::uint8_t* output, std::size_t blocks);

// The key expansion with the given engine's S-box (the SIMD engines evaluate it without a
// table lookup).
void ExpandKey(Engine engine, const std::uint8_t* key, Sm4RoundKeys& round_keys);

// One block with a 16-byte key, in either direction, the round keys used and not kept: on the
// SIMD engines they stay in the serial path's mapped form throughout.
void CryptOneBlockWithKey(Engine engine, const std::uint8_t* key, bool encrypt,
                          const std::uint8_t* input, std::uint8_t* output);

// ExpandKey (encryption order), and the encryption of one block (input may be output): on the
// SIMD engines the two run side by side, which halves the time of a one-block call.
void ExpandKeyEncryptBlock(Engine engine, const std::uint8_t* key, Sm4RoundKeys& round_keys,
                           const std::uint8_t* input, std::uint8_t* output);

// ---- The table core (sm4_table.cpp) ----
void TableCryptBlocks(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                      std::uint8_t* output, std::size_t blocks);
void TableCryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                     std::uint8_t* output);
void TableCbcEncrypt(const Sm4RoundKeys& round_keys, std::uint8_t* chain, const std::uint8_t* input,
                     std::uint8_t* output, std::size_t blocks);
void TableExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys);

// ---- The SIMD engines (sm4_x86.cpp); present only on x86-64 builds with GCC or Clang ----
[[nodiscard]] bool CpuHasAesNiAvx();
[[nodiscard]] bool CpuHasAesNiAvx2();
// Any number of blocks; whole groups go through the wide kernels, a last single block through
// the serial path, two or three through a padded group. Wide = false uses 128-bit registers
// only.
void SimdCryptBlocks(bool wide, const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                     std::uint8_t* output, std::size_t blocks);
void SimdExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys);
// SimdExpandKey, and the encryption of one block with the keys as they come out.
void SimdExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                               const std::uint8_t* input, std::uint8_t* output);

// ---- The serial paths of the SIMD engines (sm4_x86_serial.cpp): the key expansion, one block,
// and both side by side; the table core's on builds without the SIMD engines ----
void SerialExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys);
void SerialCryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                      std::uint8_t* output);
void SerialExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                                 const std::uint8_t* input, std::uint8_t* output);
// One block with a key, the round keys made and used without being kept (input may be output).
void SerialCryptOneBlock(const std::uint8_t* key, bool encrypt, const std::uint8_t* input,
                         std::uint8_t* output);

// ---- The VAES engine (sm4_vaes.cpp); present only on x86-64 builds with GCC or Clang ----
// VAES, AVX2 and AES-NI reported by CPUID, and the YMM state enabled by the OS (XGETBV).
[[nodiscard]] bool CpuHasVaesAvx2();
// Whole groups of eight blocks only; each returns how many blocks it did (blocks rounded down
// to a multiple of eight), the caller does the rest with another engine. The CBC form keeps
// chain as CbcDecryptBlocks does.
std::size_t VaesCryptBlocks(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                            std::uint8_t* output, std::size_t blocks);
std::size_t VaesCbcDecryptBlocks(const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                                 const std::uint8_t* input, std::uint8_t* output,
                                 std::size_t blocks);

}  // namespace qvskf::sm4

#endif  // QVSKF_CRYPTO_SM4_ENGINE_H
