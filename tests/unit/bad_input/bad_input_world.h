// The world of the bad-input table: three scripted keys, each row starting from a fresh one.
// Key A holds an open application, an open container, an SM4-CBC session key started for
// encryption without padding, a running digest and a pending key agreement; key M an SM4 MAC key
// with a running MAC; key B had the same and was disconnected, so its handles are stale. Every
// handle comes from the exports themselves, never from the records' insides.
#ifndef QVSKF_TESTS_UNIT_BAD_INPUT_BAD_INPUT_WORLD_H
#define QVSKF_TESTS_UNIT_BAD_INPUT_BAD_INPUT_WORLD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "skf.h"
#include "support/scripted_device.h"

namespace qvskf::testing {

// A heap block of exactly n bytes, so that the address sanitizer reports any access past it (a
// block of 0 bytes is a valid pointer that may not be touched at all).
class HeapBuffer {
 public:
  explicit HeapBuffer(std::size_t n, std::uint8_t fill = 0) : bytes_(new std::uint8_t[n]), size_(n) {
    if (n > 0) std::memset(bytes_.get(), fill, n);
  }
  std::uint8_t* get() { return bytes_.get(); }
  char* chars() { return reinterpret_cast<char*>(bytes_.get()); }
  [[nodiscard]] ULONG size() const { return static_cast<ULONG>(size_); }
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(bytes_.get());
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

// A NUL-terminated text of n copies of c in a block of exactly n + 1 bytes.
inline HeapBuffer Text(std::size_t n, char c = 'n') {
  HeapBuffer text(n + 1, static_cast<std::uint8_t>(c));
  text.chars()[n] = '\0';
  return text;
}

// An SM2 ciphertext blob carrying `cipher_len` bytes, in a block of exactly its size; `declared`
// is what its CipherLen says.
inline HeapBuffer CipherBlob(ULONG cipher_len, ULONG declared) {
  HeapBuffer block(sizeof(ECCCIPHERBLOB) - 1 + cipher_len, 0x21);
  block.as<ECCCIPHERBLOB>()->CipherLen = declared;
  return block;
}

enum class Kind : std::uint8_t { kDevice, kApplication, kContainer, kKey, kMac, kHash, kAgreement };
inline constexpr Kind kKinds[] = {Kind::kDevice, Kind::kApplication, Kind::kContainer, Kind::kKey,
                                  Kind::kMac,    Kind::kHash,        Kind::kAgreement};
const char* KindName(Kind kind);

struct Handles {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  HANDLE key = nullptr;
  HANDLE mac = nullptr;
  HANDLE hash = nullptr;
  HANDLE agreement = nullptr;

  [[nodiscard]] HANDLE Of(Kind kind) const;
};

struct World {
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Connects the three keys and opens everything; false (with a test failure) when a step fails.
  [[nodiscard]] bool Build();

  // Runs a step of a row's preparation, which must succeed, and forgets what it sent.
  void Prepare(ULONG rv);
  // Starts key A again (encryption and decryption share its slot) with the given padding.
  void StartKeyA(ULONG padding_type);
  // Connects key B again and opens everything on it anew (fresh handles in `again`); the stale
  // handles must still be refused, never reach the new record.
  void ReconnectB();
  // A block shaped like a live record of the kind (markers and tags in place, pointers that lead
  // nowhere), which is no handle the library gave out.
  HANDLE Foreign(Kind kind);

  ScriptedDevice& device() { return ScriptedDevice::Get(); }
  char* out_chars() { return reinterpret_cast<char*>(out); }

  Handles a;      // key A
  Handles m;      // key M
  Handles stale;  // key B, disconnected
  Handles again;  // key B, connected again by ReconnectB

  // Sound arguments, for every row to break one thing in.
  ECCPUBLICKEYBLOB pub{};
  ECCPUBLICKEYBLOB pub2{};
  ECCPUBLICKEYBLOB out_pub{};
  ECCPRIVATEKEYBLOB priv{};
  ECCSIGNATUREBLOB sig{};
  BYTE digest[32] = {};
  BYTE id[32] = {};
  BYTE key16[16] = {};
  BYTE iv[16] = {};
  BYTE data[64] = {};
  BYTE out[64] = {};
  BLOCKCIPHERPARAM param{};
  HeapBuffer cipher;      // an ECCCIPHERBLOB with 16 bytes of ciphertext
  HeapBuffer cipher_out;  // room for an ECCCIPHERBLOB with up to 64 bytes
  HeapBuffer envelope;    // an ENVELOPEDKEYBLOB with 16 bytes of ciphertext
  char app_name[8] = "APP";
  char con_name[8] = "CON";
  char file_name[8] = "FILE";
  char pin[16] = "12345678";
  char pin2[16] = "87654321";
  DEVINFO info{};
  FILEATTRIBUTE file_info{};
  ULONG u = 0;
  ULONG u2 = 0;
  ULONG u3 = 0;
  BOOL flag = FALSE;
  BYTE byte = 0;
  HANDLE h = nullptr;

 private:
  bool Open(const char* path, ULONG key_alg, Handles& out);
  std::unique_ptr<HeapBuffer> foreign_[sizeof kKinds / sizeof kKinds[0]];
};

// The key paths of the three keys.
extern const char* const kKeyPathA;
extern const char* const kKeyPathM;
extern const char* const kKeyPathB;

// What the scripted card answers: enough of every command for the world to be built and for the
// rows that pass their checks to get a well-formed answer.
ScriptedAnswer BadInputCard(const Bytes& request);

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_BAD_INPUT_BAD_INPUT_WORLD_H
