// vkey_crypto_bench.cpp - the virtual key's crypto and file commands, run in process through the
// card's dispatch (command frame in, response frame out), against OpenSSL 3 called directly with
// everything set up beforehand (key objects, contexts, fetched algorithms): the best the same
// library can do for the same work. Also the durable 4 KiB file write against the store as it was
// before (a rollback journal with every statement prepared on use, run here on the same image
// layout), on the same disk.
//
// The images live in QVSKF_BENCH_DIR when set, else /var/tmp (kept on disk, unlike a /tmp that
// may be a tmpfs, which would make every sync free and the write figures meaningless).
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "card/byte_reader.h"
#include "card/card_state.h"
#include "card/handlers.h"
#include "card/sm_crypto.h"
#include "card/symmetric_session_keys.h"
#include "ratio_report.h"
#include "store/store.h"

namespace {

namespace card = vkey::card;
namespace sm = vkey::card::sm;
namespace store = vkey::store;

// 32 KiB is 2048 whole SM4 blocks of 16 bytes, which lets the CBC runs do without padding. It also
// has to fit, with the command's own fields, in the two-byte length that Frame writes.
constexpr std::size_t kBulkSize = 32 * 1024;
// Shared by the card's file record and by WriteFrame, which sends it as a 16-bit value. OldStore
// has the same 4096 written out in its SQL, so a change here has to be made there as well.
constexpr std::size_t kFileSize = 4096;
constexpr std::uint16_t kSwOk = 0x9000;

// A variable that is set but empty counts as unset; an empty path would otherwise put the images
// in the current working directory.
std::filesystem::path BenchDirectory() {
  const char* dir = std::getenv("QVSKF_BENCH_DIR");
  return dir != nullptr && dir[0] != '\0' ? std::filesystem::path(dir) : std::filesystem::path("/var/tmp");
}

// The process id keeps two runs at the same time apart, and `what` keeps the card's image apart
// from the old-style one, since both can exist within one run. For example, "card" in process 1234
// gives vkey_bench_card_1234.db.
std::filesystem::path ImagePath(const char* what) {
  return BenchDirectory() / ("vkey_bench_" + std::string(what) + "_" + std::to_string(::getpid()) + ".db");
}

// SQLite names its side files by appending to the full database name, so they have to go together
// with it: a journal left beside a new image could be taken for that image's own. The error_code
// overload keeps a failed removal from throwing, which matters because destructors call this.
void RemoveImage(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

// A command frame: tag, length, CLA INS P1 P2, Lc (3 bytes) and the data.
std::vector<std::uint8_t> Frame(std::uint8_t ins, const std::vector<std::uint8_t>& data) {
  // Bytes 1 and 2 are placeholders for the length, filled in once the frame is complete.
  std::vector<std::uint8_t> frame = {0x12, 0, 0, 0x80, ins, 0, 0};
  // Without data the three Lc bytes are left out altogether, so the frame is 7 bytes long with a
  // length of 4.
  if (!data.empty()) {
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 16));
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
  }
  // The length counts what follows the tag and the two length bytes. With 32768 bytes of data the
  // frame has 7 + 3 + 32768 = 32778 bytes and the length is 32775, written as 0x80 0x07. Two bytes
  // hold at most 65535, so the data must not exceed 65528 bytes.
  const std::size_t length = frame.size() - 3;
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length);
  return frame;
}

// The status is the last two bytes, high byte first: an answer ending in 0x90 0x00 gives 0x9000.
// An answer shorter than five bytes gives 0, which callers see as a refusal because it differs
// from kSwOk.
std::uint16_t StatusOf(const std::vector<std::uint8_t>& answer) {
  return answer.size() < 5 ? 0 : static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// A ready card with one application (user PIN verified), one container with a signing key pair,
// a 4 KiB file anyone may write, and a device-wide SM4 session key with a CBC encryption started.
class Card {
 public:
  // Each setup step that reports failure ends the process through Die, so the benchmarks can use
  // the card without checking it again. The order matters: records go into the store first, then
  // the state is built over it, then the handlers are registered, and only then can command frames
  // run.
  Card() : path_(ImagePath("card")) {
    RemoveImage(path_);
    std::string error;
    store_ = store::Store::Create(path_.string(), &error);
    if (!store_) Die("cannot create the card image: " + error);
    // The assignment below would release the old store only after Open had returned, so without
    // this reset two stores would hold the same file during the opening.
    store_.reset();
    store_ = store::Store::Open(path_.string(), &error);  // opened as skf-vkey serve opens it
    if (!store_) Die("cannot open the card image: " + error);
    store::ApplicationRecord app;
    app.name = {'A', 'P', 'P'};
    app.user.max_retries = app.user.remaining = 10;
    app.admin.max_retries = app.admin.remaining = 10;
    app.create_rights = 0xFF;
    const std::vector<std::uint8_t> container = {'C', 'O', 'N'};
    std::optional<std::uint16_t> app_id;
    std::optional<std::uint16_t> container_id;
    // The short-circuit order is needed: *app_id is read only after InsertApplication has returned
    // a value, and both ids are known to be set once this condition is passed.
    if (!store_->SetPhase(store::CardPhase::kReady) || !(app_id = store_->InsertApplication(app)) ||
        !(container_id = store_->InsertContainer(*app_id, container))) {
      Die("cannot set up the card image");
    }
    app_id_ = *app_id;
    container_id_ = *container_id;
    // The pair is new in each process. OpenSslKey converts this same pair, so both sides of the
    // SM2 comparisons work with one key.
    if (!sm::Sm2GenerateKeyPair(pair_)) Die("cannot generate a key pair");
    const store::KeyPairRecord record{
        store::Bytes(pair_.private_key.d.begin(), pair_.private_key.d.end()),
        store::Bytes(pair_.public_key.x.begin(), pair_.public_key.x.end()),
        store::Bytes(pair_.public_key.y.begin(), pair_.public_key.y.end())};
    store::FileRecord file;
    file.app_id = app_id_;
    file.name = {'F'};
    file.size = kFileSize;
    file.read_rights = file.write_rights = 0xFF;
    if (!store_->SaveKeyPair(container_id_, store::KeyUsage::kSign, record) || !store_->InsertFile(file)) {
      Die("cannot store the key pair and the file");
    }
    state_ = std::make_unique<card::CardState>(*store_);
    card::RegisterAllHandlers(dispatch_);
    // The application and container are opened, and the PIN marked as verified, directly in the
    // state. The signing frames can then run without an open or PIN command before them.
    card::OpenApplication& open = state_->OpenApplicationById(app_id_);
    open.open_containers.insert(container_id_);
    open.user_verified = true;

    sm::Sm4Key key;
    // Sm4OpenSsl repeats this key (0x5A in each byte) and the IV below (0x11 in each byte) by
    // hand. Change them in both places, so that the two sides keep doing the same work.
    key.bytes.fill(0x5A);
    // The id of the new key comes back in key_id_; the init frame below and Sm4Vkey's frames name
    // the key by it.
    if (card::AddSessionKey(*state_, card::KeyScope{}, card::kAlgFamilySm4 | card::kAlgModeCbc, key, key_id_) !=
        kSwOk) {
      Die("cannot add a session key");
    }
    std::vector<std::uint8_t> init;
    card::PutU16(init, 0);
    card::PutU16(init, 0);
    card::PutU16(init, key_id_);
    card::PutU32(init, card::kAlgFamilySm4 | card::kAlgModeCbc);
    card::PutU16(init, sm::kSm4BlockSize);
    init.insert(init.end(), sm::kSm4BlockSize, 0x11);
    card::PutU32(init, 0);
    card::PutU32(init, 0);
    // Both inits are sent once, here. Sm4Vkey and Sm3Vkey send only 0xA6 and 0xB6 frames and rely
    // on the operations started by these two, so a benchmark added on the same card must not end
    // or replace them.
    Expect(Frame(0xA4, init), "the encryption init");
    Expect(Frame(0xB4, {}), "the digest init");
  }
  // The state was built from *store_, so it goes first. The store then closes the image before the
  // files are removed.
  ~Card() {
    state_.reset();
    store_.reset();
    RemoveImage(path_);
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Returns the answer without looking at its status, so that the timed loops measure the command
  // alone; Expect is the checked variant for use outside them.
  std::vector<std::uint8_t> Run(const std::vector<std::uint8_t>& frame) { return dispatch_.RunFrame(*state_, frame); }
  void Expect(const std::vector<std::uint8_t>& frame, const char* what) {
    if (StatusOf(Run(frame)) != kSwOk) Die(std::string("the card refused ") + what);
  }

  std::uint16_t app_id() const { return app_id_; }
  std::uint16_t container_id() const { return container_id_; }
  std::uint16_t key_id() const { return key_id_; }
  const sm::Sm2KeyPair& pair() const { return pair_; }

  // std::exit destroys static objects, so a card that TheCard() has finished building still
  // removes its image on this path.
  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "vkey_crypto_bench: %s\n", why.c_str());
    std::exit(1);
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<card::CardState> state_;
  card::Dispatch dispatch_;
  std::uint16_t app_id_ = 0;
  std::uint16_t container_id_ = 0;
  std::uint16_t key_id_ = 0;
  sm::Sm2KeyPair pair_;
};

// Built on the first call, so a run filtered down to benchmarks that don't use the card creates no
// image for it. The benchmarks that do use it share one key pair, one session key and one file,
// and what one of them changes is there for the next.
Card& TheCard() {
  static Card card;
  return card;
}

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, with 255 at i = 36 and then 6. As 7 is odd,
// each run of 256 bytes contains all 256 values. Both sides of a comparison get the same input
// from here.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// OpenSSL's own EVP key of the card's signing key pair (private and public half given).
EVP_PKEY* OpenSslKey(const sm::Sm2KeyPair& pair) {
  // Built by hand once: through the card's own conversion it would measure the card.
  EVP_PKEY* pkey = nullptr;
  // The caller owns the returned key and frees it with EVP_PKEY_free; everything else allocated
  // here is released before the return.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  BIGNUM* d = BN_bin2bn(pair.private_key.d.data(), static_cast<int>(pair.private_key.d.size()), nullptr);
  // An uncompressed point: the 0x04 marker, then x at offset 1 and y at offset 33, 1 + 32 + 32 =
  // 65 bytes in all.
  std::uint8_t point[65] = {0x04};
  std::copy(pair.public_key.x.begin(), pair.public_key.x.end(), point + 1);
  std::copy(pair.public_key.y.begin(), pair.public_key.y.end(), point + 33);
  // The builder keeps only pointers to d and point until OSSL_PARAM_BLD_to_param copies their
  // contents, so neither may be freed or changed before that call.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, "group", "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld, "priv", d);
  OSSL_PARAM_BLD_push_octet_string(bld, "pub", point, sizeof point);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (ctx == nullptr || params == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) <= 0) {
    Card::Die("OpenSSL refused the key pair");
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Clears the private number's memory before releasing it, which plain BN_free does not promise.
  BN_clear_free(d);
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// The bytes 0xA0 to 0xBF, used as a ready-made digest by the SM2 benchmarks on both sides, so no
// hashing of a message enters their times.
const std::array<std::uint8_t, 32> kDigest = [] {
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  return digest;
}();

// ---- SM2 signature of a digest ---------------------------------------------------------------------

void Sm2SignOpenSsl(benchmark::State& state) {
  EVP_PKEY* pkey = OpenSslKey(TheCard().pair());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0) Card::Die("OpenSSL cannot sign");
  // A DER signature with two 256-bit numbers takes at most 2 + 2 * (2 + 33) = 72 bytes, the 33rd
  // byte being the zero put before a number whose top bit is set.
  std::uint8_t der[80];
  for (auto _ : state) {
    // On input size is the room in der, on output the length written. It has to be set again in
    // each iteration: after a 70-byte signature the next one, if it needed 72, would be refused.
    std::size_t size = sizeof der;
    if (EVP_PKEY_sign(ctx, der, &size, kDigest.data(), kDigest.size()) <= 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(der);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

void Sm2SignVkey(benchmark::State& state) {
  // The variable shares its name with the namespace alias. `card::PutU16` still works, because the
  // lookup of a name before :: ignores variables.
  Card& card = TheCard();
  std::vector<std::uint8_t> data;
  card::PutU16(data, card.app_id());
  card::PutU16(data, card.container_id());
  data.insert(data.end(), kDigest.begin(), kDigest.end());
  const std::vector<std::uint8_t> frame = Frame(0x74, data);
  // Checks the frame once before timing starts, as the loop below does not look at the status. Any
  // cost of a first use also falls outside the measurement.
  card.Expect(frame, "the signature");
  for (auto _ : state) {
    std::vector<std::uint8_t> answer = card.Run(frame);
    benchmark::DoNotOptimize(answer.data());
  }
}

// ---- SM2 verification ----------------------------------------------------------------------------

// A signature of kDigest under the card's key, as r and s.
sm::Sm2Signature Signature() {
  // Calls the signing function directly, without a frame. Both verification benchmarks call this
  // before their loops, so making the signature is not part of their times.
  sm::Sm2Signature signature;
  if (!sm::Sm2SignDigest(TheCard().pair().private_key, kDigest, signature)) Card::Die("cannot sign");
  return signature;
}

void Sm2VerifyOpenSsl(benchmark::State& state) {
  const sm::Sm2Signature signature = Signature();
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.r.data(), 32, nullptr), BN_bin2bn(signature.s.data(), 32, nullptr));
  // Starting from a null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why
  // OPENSSL_free is called on der at the end.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY* pkey = OpenSslKey(TheCard().pair());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr || der_size <= 0 || EVP_PKEY_verify_init(ctx) <= 0) Card::Die("OpenSSL cannot verify");
  for (auto _ : state) {
    // Only 1 means a valid signature; 0 is a mismatch and a negative value an error, so a test for
    // non-zero would let errors pass.
    if (EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(der_size), kDigest.data(), kDigest.size()) != 1) {
      state.SkipWithError("verify failed");
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
}

void Sm2VerifyVkey(benchmark::State& state) {
  Card& card = TheCard();
  const sm::Sm2Signature signature = Signature();
  // This command carries the public key itself, so unlike the signing frame it names no
  // application or container.
  std::vector<std::uint8_t> data;
  card::PutU32(data, 256);
  card::PutBytes(data, card.pair().public_key.x);
  card::PutBytes(data, card.pair().public_key.y);
  card::PutU32(data, 32);
  card::PutBytes(data, kDigest);
  card::PutBytes(data, signature.r);
  card::PutBytes(data, signature.s);
  const std::vector<std::uint8_t> frame = Frame(0x76, data);
  card.Expect(frame, "the verification");
  for (auto _ : state) {
    std::vector<std::uint8_t> answer = card.Run(frame);
    benchmark::DoNotOptimize(answer.data());
  }
}

// ---- SM3 and SM4 over 32 KiB -----------------------------------------------------------------------

void Sm3OpenSsl(benchmark::State& state) {
  // Fetched once, so that the loop does not pay for an algorithm lookup in each iteration.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::vector<std::uint8_t> data = Pattern(kBulkSize);
  std::uint8_t digest[32];
  for (auto _ : state) {
    unsigned size = 0;
    // Starting the digest again resets the reused context, so each iteration is a complete hash of
    // the 32 KiB, from init to final.
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
      state.SkipWithError("digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void Sm3Vkey(benchmark::State& state) {
  Card& card = TheCard();
  // One 0xB6 frame carries all 32 KiB. It works on the digest started in Card's constructor;
  // nothing here starts or ends one.
  const std::vector<std::uint8_t> frame = Frame(0xB6, Pattern(kBulkSize));
  card.Expect(frame, "the digest");
  for (auto _ : state) {
    std::vector<std::uint8_t> answer = card.Run(frame);
    benchmark::DoNotOptimize(answer.data());
  }
}

void Sm4OpenSsl(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t key[16];
  std::uint8_t iv[16];
  std::fill(std::begin(key), std::end(key), 0x5A);
  std::fill(std::begin(iv), std::end(iv), 0x11);
  if (EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) != 1) Card::Die("OpenSSL cannot encrypt");
  // The input is whole blocks, so the update alone yields all 32768 bytes of ciphertext: out needs
  // no spare block and the loop needs no final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const std::vector<std::uint8_t> in = Pattern(kBulkSize);
  std::vector<std::uint8_t> out(kBulkSize);
  for (auto _ : state) {
    int written = 0;
    // Each message starts from the IV; the key schedule stays.
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) != 1) {
      state.SkipWithError("encrypt failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void Sm4Vkey(benchmark::State& state) {
  Card& card = TheCard();
  // The bulk data follows a prefix of two zeros and the key id. The key and IV are not sent again,
  // as the init in Card's constructor has already given them.
  std::vector<std::uint8_t> data;
  card::PutU16(data, 0);
  card::PutU16(data, 0);
  card::PutU16(data, card.key_id());
  const std::vector<std::uint8_t> bulk = Pattern(kBulkSize);
  data.insert(data.end(), bulk.begin(), bulk.end());
  const std::vector<std::uint8_t> frame = Frame(0xA6, data);
  card.Expect(frame, "the encryption");
  for (auto _ : state) {
    std::vector<std::uint8_t> answer = card.Run(frame);
    benchmark::DoNotOptimize(answer.data());
  }
}

// ---- A durable 4 KiB file write ----------------------------------------------------------------------

std::vector<std::uint8_t> WriteFrame(const Card& card, std::uint8_t fill) {
  // The one-byte name 'F' and the size have to match the file record made in Card's constructor.
  // The write starts at offset 0 and covers the whole file.
  std::vector<std::uint8_t> data;
  card::PutU16(data, card.app_id());
  card::PutU16(data, 0);  // offset
  card::PutU16(data, 1);
  data.push_back('F');
  card::PutU16(data, kFileSize);
  data.insert(data.end(), kFileSize, fill);
  return Frame(0x3A, data);
}

void FileWriteVkey(benchmark::State& state) {
  Card& card = TheCard();
  // Two contents take turns, so each timed write changes the file. The untimed check writes 0x33;
  // ++k then makes k 1 and the first timed write uses 0xCC, the second 0x33 again.
  const std::vector<std::uint8_t> frames[2] = {WriteFrame(card, 0x33), WriteFrame(card, 0xCC)};
  card.Expect(frames[0], "the file write");
  std::size_t k = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> answer = card.Run(frames[++k % 2]);
    if (StatusOf(answer) != kSwOk) state.SkipWithError("write refused");
  }
}

// The store as it was: rollback journal (two syncs of the journal and two of the image per
// commit), every statement prepared and finalised on use, the card's phase read from the image for
// every command; the same statements a write ran.
class OldStore {
 public:
  OldStore() : path_(ImagePath("old")) {
    RemoveImage(path_);
    if (sqlite3_open(path_.string().c_str(), &db_) != SQLITE_OK) Card::Die("cannot create the old-style image");
    // These settings fix what a commit costs: FULL waits for the disk at each sync, DELETE creates
    // and removes a journal file per writing transaction, and EXCLUSIVE keeps the file lock
    // between transactions instead of taking it anew.
    Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA journal_mode=DELETE; "
         "PRAGMA locking_mode=EXCLUSIVE;");
    // The rows mirror the card's image: an application named APP, and a 4096-byte file named F
    // with rights 255. Write addresses them by these fixed ids and names.
    Exec("CREATE TABLE device (id INTEGER PRIMARY KEY, phase INTEGER NOT NULL);"
         "CREATE TABLE applications (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, admin_key BLOB, "
         "admin_max INTEGER, admin_remaining INTEGER, admin_default INTEGER, user_key BLOB, user_max INTEGER, "
         "user_remaining INTEGER, user_default INTEGER, create_rights INTEGER);"
         "CREATE TABLE files (app_id INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE, "
         "name BLOB NOT NULL, read_rights INTEGER NOT NULL, write_rights INTEGER NOT NULL, "
         "content BLOB NOT NULL, PRIMARY KEY (app_id, name));"
         "INSERT INTO device VALUES (1, 2);"
         "INSERT INTO applications VALUES (1, x'415050', zeroblob(16), 10, 10, 1, zeroblob(16), 10, 10, 1, 255);"
         "INSERT INTO files VALUES (1, x'46', 255, 255, zeroblob(4096));");
  }
  ~OldStore() {
    // The connection has to be closed before its files are removed.
    sqlite3_close(db_);
    RemoveImage(path_);
  }
  OldStore(const OldStore&) = delete;
  OldStore& operator=(const OldStore&) = delete;

  // Returns true only when the new content has been committed. The rows of the SELECTs are not
  // used; they are run for their cost. The && chain stops at the first failure, so no later
  // statement of the chain runs after one has failed.
  bool Write(const std::vector<std::uint8_t>& bytes) {
    bool ok = Step("SELECT phase FROM device WHERE id = 1;") &&
              Step("SELECT id, name, admin_key, admin_max, admin_remaining, admin_default, user_key, user_max, "
                   "user_remaining, user_default, create_rights FROM applications WHERE id = 1;") &&
              Exec("BEGIN IMMEDIATE;") &&
              Step("SELECT length(content), read_rights, write_rights FROM files WHERE app_id = 1 AND name = x'46';") &&
              Step("SELECT content FROM files WHERE app_id = 1 AND name = x'46';");
    // Stays null when an earlier step has failed and the prepare is skipped; sqlite3_finalize
    // accepts null and does nothing.
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db_, "UPDATE files SET content = ? WHERE app_id = 1 AND name = x'46';", -1, &stmt,
                                  nullptr) == SQLITE_OK &&
         sqlite3_bind_blob(stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    // Exec stands first so that the ROLLBACK runs even when ok is false; the `&& ok` then keeps a
    // successful rollback from being returned as a successful write. A failed COMMIT gives false
    // too.
    return Exec(ok ? "COMMIT;" : "ROLLBACK;") && ok;
  }

 private:
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Succeeds only when the query yields a row, so an empty result counts as a failure. Just the
  // first row is fetched, and the statement is finalised on each path.
  bool Step(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    const bool ok = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return ok;
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

void FileWriteBefore(benchmark::State& state) {
  // A new image for each call of this function, created before the loop and removed after it, so
  // neither is timed. Its file starts as zeros, so the first write, of 0xCC, already changes it.
  OldStore old;
  const std::vector<std::uint8_t> contents[2] = {std::vector<std::uint8_t>(kFileSize, 0x33),
                                                 std::vector<std::uint8_t>(kFileSize, 0xCC)};
  std::size_t k = 0;
  for (auto _ : state) {
    if (!old.Write(contents[++k % 2])) state.SkipWithError("old-style write failed");
  }
}

// The names are the link to the report: main looks the results up by these exact strings, so a
// renamed benchmark has to be renamed there too.
void Register() {
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    // Three repetitions give the median something to choose from, and ReportAggregatesOnly(false)
    // passes the single runs to the reporter along with the aggregates.
    benchmark::RegisterBenchmark(name, fn)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMicrosecond);
  };
  add("Sm2Sign/openssl", Sm2SignOpenSsl);
  add("Sm2Sign/vkey", Sm2SignVkey);
  add("Sm2Verify/openssl", Sm2VerifyOpenSsl);
  add("Sm2Verify/vkey", Sm2VerifyVkey);
  add("Sm3/32KiB/openssl", Sm3OpenSsl);
  add("Sm3/32KiB/vkey", Sm3Vkey);
  add("Sm4Cbc/32KiB/openssl", Sm4OpenSsl);
  add("Sm4Cbc/32KiB/vkey", Sm4Vkey);
  add("FileWrite/4KiB/before", FileWriteBefore);
  add("FileWrite/4KiB/vkey", FileWriteVkey);
}

// reference time / our time: the share of the reference's rate we reach.
void ReportPair(const qvskf::bench::RecordingReporter& runs, const std::string& figure, const std::string& ours,
                const std::string& reference, double goal) {
  const std::optional<double> mine = runs.Median(ours);
  const std::optional<double> theirs = runs.Median(reference);
  // A figure without a median on either side, for instance because a filter left one benchmark
  // out, is reported as missing with its goal. The test for zero or less also protects the
  // division below.
  if (!mine || !theirs || *mine <= 0) {
    qvskf::bench::ReportMissing(figure, ">= " + qvskf::bench::FormatGoal(goal) + "x");
    return;
  }
  // The times are divided reference first, so larger is better: 40 us for the reference and 50 us
  // for ours give 0.8, and half the reference's time gives 2.
  qvskf::bench::ReportAtLeast(figure, *theirs / *mine, goal);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  // Removes the arguments the benchmark library knows from argv, so that the next line can reject
  // whatever is left.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvskf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A goal of 0.8 lets the card take up to 1 / 0.8 = 1.25 times OpenSSL's time, and 0.7 about 1.43
  // times. The file write's goal of 3 asks for at most a third of the old store's time.
  ReportPair(reporter, "vkey SM2 sign / OpenSSL", "Sm2Sign/vkey", "Sm2Sign/openssl", 0.8);
  ReportPair(reporter, "vkey SM2 verify / OpenSSL", "Sm2Verify/vkey", "Sm2Verify/openssl", 0.8);
  ReportPair(reporter, "vkey SM3 32 KiB / OpenSSL", "Sm3/32KiB/vkey", "Sm3/32KiB/openssl", 0.7);
  ReportPair(reporter, "vkey SM4-CBC 32 KiB / OpenSSL", "Sm4Cbc/32KiB/vkey", "Sm4Cbc/32KiB/openssl", 0.7);
  ReportPair(reporter, "vkey durable 4 KiB file write / before", "FileWrite/4KiB/vkey", "FileWrite/4KiB/before", 3);
  benchmark::Shutdown();
  return 0;
}
