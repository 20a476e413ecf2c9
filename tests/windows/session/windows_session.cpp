// A whole session through qvskf.dll as a Windows host runs one: the dll loaded with LoadLibraryA,
// every export taken with GetProcAddress, against a virtual key reached over loopback TCP
// (QVSKF_VKEY_TCP). What only OpenSSL can judge (the signature, the SM4 ciphertext) is written to
// the output directory for run_session.sh to check on the build machine.
//
// usage: qvskf_windows_session.exe OUTPUT_DIRECTORY
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "skf.h"

namespace {

// Set once in main, before the first EXPORT, because Get looks names up in it. The pointers taken
// from it stay valid until FreeLibrary at the end of main.
HMODULE g_library = nullptr;
// Raised by Check for each failed check; main turns it into the exit code, so a failure early in
// the session still shows after later steps pass.
int g_failures = 0;

// Looks an export up and gives it the type of its declaration. A missing name ends the process
// with status 1, so callers use the pointer without testing it. The cast goes through void*
// because a direct cast between unlike function pointer types draws a warning from some compilers.
template <typename Function>
Function* Get(const char* name) {
  auto* function = reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(g_library, name)));
  if (function == nullptr) {
    std::fprintf(stderr, "FAIL: qvskf.dll has no export %s\n", name);
    std::exit(1);
  }
  return function;
}
// EXPORT(SKF_EnumDev) becomes Get<decltype(SKF_EnumDev)>("SKF_EnumDev"). decltype does not
// evaluate its operand, so the program needs no import library for the dll, and the name must be
// exported undecorated, exactly as spelled here.
#define EXPORT(name) Get<decltype(name)>(#name)

// Counts a failure but does not stop the run. The result is returned so that main can give up
// where later steps depend on this one.
bool Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++g_failures;
  return ok;
}

// Prints both codes on a mismatch, ahead of the FAIL line that Check prints, since the text alone
// would not say which error came back.
bool CheckResult(ULONG rv, ULONG expected, const char* what) {
  if (rv != expected) std::printf("      %s returned %08lX, expected %08lX\n", what, rv, expected);
  return Check(rv == expected, what);
}

// Upper case, high half of each byte first: 0x5C gives "5C". The case matters, because main
// searches the trace log for this text and the search is case-sensitive.
std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

// Binary mode, so that a 0x0A byte in a signature or ciphertext is not widened to CR LF on
// Windows. An existing file is replaced.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The SM2 public key as an X.509 SubjectPublicKeyInfo (DER), for OpenSSL.
std::vector<std::uint8_t> PublicKeyDer(const ECCPUBLICKEYBLOB& blob) {
  // The prefix can be constant because the coordinates after it have a fixed size: 27 bytes here,
  // then 32 for X and 32 for Y, 91 in all.
  static const std::uint8_t prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                        0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                        0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  std::vector<std::uint8_t> der(std::begin(prefix), std::end(prefix));
  // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits right-aligned in them,
  // so the number is in bytes 32 to 63.
  der.insert(der.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  der.insert(der.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  return der;
}

// Encodes a 32-byte big-endian number as a DER INTEGER, which must be minimal and is signed. A
// value starting 00 7F loses the zero and has length 31; one starting 80 gets a zero in front and
// has length 33.
std::vector<std::uint8_t> DerInteger(const BYTE* value) {
  // The skip stops at index 31, so an all-zero value still leaves one byte and encodes as 02 01
  // 00.
  std::size_t start = 0;
  while (start < 31 && value[start] == 0) ++start;
  std::vector<std::uint8_t> out{0x02};
  // A set top bit would make the number read as negative; the extra zero byte keeps it positive.
  const bool pad = (value[start] & 0x80) != 0;
  out.push_back(static_cast<std::uint8_t>(32 - start + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), value + start, value + 32);
  return out;
}

// The signature as OpenSSL reads it: SEQUENCE { INTEGER r, INTEGER s }.
std::vector<std::uint8_t> SignatureDer(const ECCSIGNATUREBLOB& blob) {
  // r and s are right-aligned in 64-byte fields like the coordinates, hence the offset of 32.
  const std::vector<std::uint8_t> r = DerInteger(blob.r + 32);
  const std::vector<std::uint8_t> s = DerInteger(blob.s + 32);
  // One length byte is enough: each INTEGER takes at most 2 + 33 = 35 bytes, so the sum is at most
  // 70, below the 128 at which DER needs the long form.
  std::vector<std::uint8_t> der{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

// Must name the same file as the dll's own trace log, which is written to only while that file
// exists.
constexpr char kLogPath[] = "D:\\QVSKF_LOG.log";
// Listed character by character because a string literal would bring a terminator as a 17th byte.
constexpr std::uint8_t kDevAuthKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                          '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr char kSignerId[] = "1234567812345678";

}  // namespace

// The exit status is 0 when every check passed, 1 on a failure and 2 on wrong usage. Most checks
// let the session run on; it returns early only where the following steps would have nothing to
// work with, such as no listed key, no device or no application handle.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string out_dir = argv[1];
  // Unbuffered, so the lines keep their order with stderr and those already printed survive a
  // crash inside the dll.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Tracing on for the session: the log exists, empty.
  { std::ofstream(kLogPath, std::ios::trunc); }

  // A bare file name, so Windows finds the dll by its search order, which includes the directory
  // of this program.
  g_library = LoadLibraryA("qvskf.dll");
  if (g_library == nullptr) {
    std::fprintf(stderr, "FAIL: qvskf.dll did not load: %lu\n", GetLastError());
    return 1;
  }
  // All exports are resolved before the first call, so a missing one ends the run before anything
  // on the key has changed.
  auto* enum_dev = EXPORT(SKF_EnumDev);
  auto* connect = EXPORT(SKF_ConnectDev);
  auto* disconnect = EXPORT(SKF_DisConnectDev);
  auto* get_dev_state = EXPORT(SKF_GetDevState);
  auto* get_dev_info = EXPORT(SKF_GetDevInfo);
  auto* gen_random = EXPORT(SKF_GenRandom);
  auto* dev_auth = EXPORT(SKF_DevAuth);
  auto* soft_sm4 = EXPORT(SoftSM4_Crypto);
  auto* open_application = EXPORT(SKF_OpenApplication);
  auto* close_application = EXPORT(SKF_CloseApplication);
  auto* verify_pin = EXPORT(SKF_VerifyPIN);
  auto* get_pin_info = EXPORT(SKF_GetPINInfo);
  auto* create_file = EXPORT(SKF_CreateFile);
  auto* write_file = EXPORT(SKF_WriteFile);
  auto* read_file = EXPORT(SKF_ReadFile);
  auto* delete_file = EXPORT(SKF_DeleteFile);
  auto* create_container = EXPORT(SKF_CreateContainer);
  auto* close_container = EXPORT(SKF_CloseContainer);
  auto* delete_container = EXPORT(SKF_DeleteContainer);
  auto* gen_ecc_key_pair = EXPORT(SKF_GenECCKeyPair);
  auto* export_public_key = EXPORT(SKF_ExportPublicKey);
  auto* digest_init = EXPORT(SKF_DigestInit);
  auto* digest = EXPORT(SKF_Digest);
  auto* ecc_sign = EXPORT(SKF_ECCSignData);
  auto* ecc_verify = EXPORT(SKF_ECCVerify);
  auto* ext_ecc_encrypt = EXPORT(SKF_ExtECCEncrypt);
  auto* ecc_decrypt = EXPORT(SKF_ECCPrvKeyDecrypt);
  auto* set_symm_key = EXPORT(SKF_SetSymmKey);
  auto* encrypt_init = EXPORT(SKF_EncryptInit);
  auto* encrypt = EXPORT(SKF_Encrypt);
  auto* close_handle = EXPORT(SKF_CloseHandle);

  // The TCP key's path in the device list, or "".
  const auto listed_tcp_key = [&] {
    // The usual two calls: a null list asks for the size, then the second call fills a buffer of
    // that size.
    ULONG size = 0;
    CheckResult(enum_dev(TRUE, nullptr, &size), SAR_OK, "SKF_EnumDev size query");
    // The extra byte is zero, so the walk below finds an end even if the reported size is 0.
    std::vector<char> list(size + 1);
    CheckResult(enum_dev(TRUE, list.data(), &size), SAR_OK, "SKF_EnumDev");
    std::string found;
    // The list is a run of NUL-terminated names closed by an empty one; each step moves past a
    // name and its terminator. Should several entries match, the last one is returned.
    for (const char* entry = list.data(); *entry != '\0'; entry += std::strlen(entry) + 1) {
      if (std::strncmp(entry, "tcp://127.", 10) == 0) found = entry;
    }
    return found;
  };

  // The TCP path is there only while the setting names a key's file; a file with another secret
  // is listed the same, but the key cannot prove that secret (as a listener that is not the key
  // could not prove the real one), and the connect fails.
  char setting[1024] = {};
  // The call returns 0 for an unset variable and, for a buffer that is too small, the size needed,
  // so both ends are checked. The value is kept because the following steps remove and replace the
  // variable before restoring it.
  const DWORD setting_size = GetEnvironmentVariableA("QVSKF_VKEY_TCP", setting, sizeof setting);
  if (!Check(setting_size > 0 && setting_size < sizeof setting, "QVSKF_VKEY_TCP is set")) return 1;
  SetEnvironmentVariableA("QVSKF_VKEY_TCP", nullptr);
  Check(listed_tcp_key().empty(), "without QVSKF_VKEY_TCP no TCP key is listed");
  const std::string wrong_file = out_dir + "\\wrong.tcp";
  SetEnvironmentVariableA("QVSKF_VKEY_TCP", wrong_file.c_str());
  std::string wrong_name = listed_tcp_key();
  if (Check(!wrong_name.empty(), "a file with another secret is listed")) {
    DEVHANDLE refused = nullptr;
    // Besides the error, the handle must still be null: a failed connect may not leave the caller
    // with something that looks usable.
    Check(connect(wrong_name.data(), &refused) != SAR_OK && refused == nullptr,
          "SKF_ConnectDev with another secret fails");
  }
  // The key's own file, but others may read it (Unix mode 0604: an Everyone entry in its DACL
  // under Wine), or change it (0602): not used.
  for (const char* exposed : {"\\readable.tcp", "\\writable.tcp"}) {
    SetEnvironmentVariableA("QVSKF_VKEY_TCP", (out_dir + exposed).c_str());
    // exposed + 1 skips the backslash, so the check is reported as "readable.tcp" or
    // "writable.tcp".
    Check(listed_tcp_key().empty(), exposed + 1);
  }
  SetEnvironmentVariableA("QVSKF_VKEY_TCP", setting);

  // Enumerate: the TCP key is listed under its tcp:// path.
  std::string name = listed_tcp_key();
  if (!Check(!name.empty(), "the virtual key is listed as tcp://127.x.x.x:PORT")) return 1;
  // The file with the other secret gave the same name, so the name depends on the address and port
  // and says nothing about the secret.
  Check(name == wrong_name, "under the path of its address and port");
  std::printf("      key: %s\n", name.c_str());

  ULONG state = 0;
  CheckResult(get_dev_state(name.data(), &state), SAR_OK, "SKF_GetDevState before the connect");
  Check(state == 1, "the listed key is present before it is connected");
  DEVHANDLE device = nullptr;
  if (!CheckResult(connect(name.data(), &device), SAR_OK, "SKF_ConnectDev")) return 1;
  // Cleared so that the 1 from the call before the connect cannot satisfy the next check.
  state = 0;
  CheckResult(get_dev_state(name.data(), &state), SAR_OK, "SKF_GetDevState");
  Check(state == 1, "the connected key's state is 1");

  DEVINFO info{};
  CheckResult(get_dev_info(device, &info), SAR_OK, "SKF_GetDevInfo");
  Check(std::strncmp(info.Label, "QVSKF VKEY", 10) == 0, "the device information carries the key's label");
  Check(info.MaxBufferSize == 0x8000, "MaxBufferSize is 0x8000 (32-bit ULONG read in the Windows layout)");

  // Device authentication: the challenge, padded to 16 bytes, encrypted under the device key.
  std::uint8_t challenge[16] = {};
  // Fills the first 8 bytes; the other 8 stay zero from the initialiser and are the padding.
  CheckResult(gen_random(device, challenge, 8), SAR_OK, "SKF_GenRandom (challenge)");
  std::uint8_t cryptogram[16] = {};
  ULONG cryptogram_size = sizeof cryptogram;
  std::uint8_t key_copy[16];
  std::memcpy(key_copy, kDevAuthKey, sizeof key_copy);
  // ECB takes no IV, hence the null pointer. The cryptogram answers the challenge just drawn, so
  // no other random request should come between SKF_GenRandom and SKF_DevAuth.
  CheckResult(soft_sm4(SGD_SM4_ECB, 1, challenge, 16, key_copy, nullptr, cryptogram, &cryptogram_size), SAR_OK,
              "SoftSM4_Crypto");
  CheckResult(dev_auth(device, cryptogram, 16), SAR_OK, "SKF_DevAuth");

  HAPPLICATION application = nullptr;
  char app_name[] = "DEFAULT_APP";
  if (!CheckResult(open_application(device, app_name, &application), SAR_OK, "SKF_OpenApplication")) return 1;

  // A wrong PIN first: refused, one try fewer; then the right one.
  char wrong_pin[] = "87654321";
  char user_pin[] = "12345678";
  ULONG retry = 0;
  CheckResult(verify_pin(application, USER_TYPE, wrong_pin, &retry), SAR_PIN_INCORRECT, "SKF_VerifyPIN, wrong PIN");
  // Holds only if the key starts the session with all 10 tries: 10 - 1 = 9.
  Check(retry == 9, "a wrong PIN leaves 9 of 10 tries");
  ULONG max_retry = 0;
  ULONG remain = 0;
  BOOL default_pin = FALSE;
  CheckResult(get_pin_info(application, USER_TYPE, &max_retry, &remain, &default_pin), SAR_OK, "SKF_GetPINInfo");
  Check(max_retry == 10 && remain == 9, "SKF_GetPINInfo: 10 tries, 9 left");
  // Has to come before the file and container steps: the file below is created with its write
  // right given to the user, so writing it needs this login.
  CheckResult(verify_pin(application, USER_TYPE, user_pin, &retry), SAR_OK, "SKF_VerifyPIN, right PIN");
  CheckResult(get_pin_info(application, USER_TYPE, &max_retry, &remain, &default_pin), SAR_OK, "SKF_GetPINInfo");
  Check(remain == 10, "the right PIN restores the tries");

  // A file written and read back.
  char file_name[] = "winfile";
  std::vector<std::uint8_t> content(300);
  // The bytes run 1, 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4).
  // Neighbours differ, so a shifted or zero-filled read would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
  CheckResult(create_file(application, file_name, 300, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK,
              "SKF_CreateFile");
  CheckResult(write_file(application, file_name, 0, content.data(), 300), SAR_OK, "SKF_WriteFile");
  std::vector<std::uint8_t> read_back(300);
  // Room in the buffer on the way in, bytes read on the way out; the size arguments further down
  // work the same way.
  ULONG read_size = 300;
  CheckResult(read_file(application, file_name, 0, 300, read_back.data(), &read_size), SAR_OK, "SKF_ReadFile");
  Check(read_size == 300 && read_back == content, "the file reads back as written");

  // A container with an SM2 signing pair.
  char container_name[] = "wincon";
  HCONTAINER container = nullptr;
  CheckResult(create_container(application, container_name, &container), SAR_OK, "SKF_CreateContainer");
  ECCPUBLICKEYBLOB public_key{};
  CheckResult(gen_ecc_key_pair(container, SGD_SM2_1, &public_key), SAR_OK, "SKF_GenECCKeyPair");
  Check(public_key.BitLen == 256, "the public key is 256 bits");
  ECCPUBLICKEYBLOB exported{};
  ULONG exported_size = sizeof exported;
  // TRUE asks for the signing key, the pair generated just above.
  CheckResult(export_public_key(container, TRUE, reinterpret_cast<BYTE*>(&exported), &exported_size), SAR_OK,
              "SKF_ExportPublicKey");
  // Compares the whole struct, so the unused upper halves of the coordinate fields must match too.
  Check(exported_size == sizeof exported && std::memcmp(&exported, &public_key, sizeof exported) == 0,
        "the exported key is the generated one");

  // The signed digest: SM3 over Z (the signer's ID and key) and the message, on the key.
  std::string message = "a message signed through qvskf.dll under Wine";
  // sizeof counts the terminator, 17 bytes; the ID is the 16 before it.
  std::uint8_t id[sizeof kSignerId - 1];
  std::memcpy(id, kSignerId, sizeof id);
  HANDLE hash = nullptr;
  // Passing the public key and the ID is what brings Z into the hash. Anyone verifying message.bin
  // later must use the same ID, or the digest will differ.
  CheckResult(digest_init(device, SGD_SM3, &exported, id, sizeof id, &hash), SAR_OK, "SKF_DigestInit");
  std::uint8_t e[32] = {};
  ULONG e_size = sizeof e;
  CheckResult(digest(hash, reinterpret_cast<BYTE*>(message.data()), static_cast<ULONG>(message.size()), e, &e_size),
              SAR_OK, "SKF_Digest");
  close_handle(hash);
  ECCSIGNATUREBLOB signature{};
  // Signs the finished 32-byte digest, not the message; SKF_ECCVerify is given the same digest.
  CheckResult(ecc_sign(container, e, 32, &signature), SAR_OK, "SKF_ECCSignData");
  CheckResult(ecc_verify(device, &exported, e, 32, &signature), SAR_OK, "SKF_ECCVerify");
  WriteFileBytes(out_dir + "\\public_key.der", PublicKeyDer(exported));
  WriteFileBytes(out_dir + "\\message.bin", std::vector<std::uint8_t>(message.begin(), message.end()));
  WriteFileBytes(out_dir + "\\signature.der", SignatureDer(signature));

  // SM2 encryption to the exported key, decrypted on the key with its private key.
  std::vector<std::uint8_t> plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  // The ciphertext runs on past the end of the struct, so the buffer holds the struct plus one
  // byte for each of the 100 plaintext bytes.
  std::vector<std::uint8_t> cipher_room(sizeof(ECCCIPHERBLOB) + plain.size());
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipher_room.data());
  CheckResult(ext_ecc_encrypt(device, &exported, plain.data(), static_cast<ULONG>(plain.size()), cipher), SAR_OK,
              "SKF_ExtECCEncrypt");
  std::vector<std::uint8_t> decrypted(plain.size());
  ULONG decrypted_size = static_cast<ULONG>(decrypted.size());
  CheckResult(ecc_decrypt(container, 0, cipher, decrypted.data(), &decrypted_size), SAR_OK,
              "SKF_ECCPrvKeyDecrypt (signing key)");
  Check(decrypted_size == plain.size() && decrypted == plain, "the key decrypts what was encrypted to it");

  // A session key and SM4-CBC on the key; run_session.sh checks the ciphertext with OpenSSL.
  std::uint8_t session_key[16];
  std::uint8_t iv[16];
  // Fixed values that can be recognised in the log. The key bytes wrap: index 12 gives F8, index
  // 13 gives 0x105, stored as 05. The IV is 10 to 1F.
  for (int i = 0; i < 16; ++i) {
    session_key[i] = static_cast<std::uint8_t>(0x5C + 13 * i);
    iv[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  // Used twice: written out for the OpenSSL check, and searched for in the trace log, where it
  // must not appear.
  const std::string session_key_hex = Hex(session_key, 16);
  HANDLE key = nullptr;
  CheckResult(set_symm_key(device, session_key, SGD_SM4_CBC, &key), SAR_OK, "SKF_SetSymmKey");
  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv, 16);
  param.IVLen = 16;
  param.PaddingType = 0;
  CheckResult(encrypt_init(key, param), SAR_OK, "SKF_EncryptInit");
  // 64 bytes are four whole SM4 blocks, so without padding the ciphertext has the same length, as
  // checked below.
  std::vector<std::uint8_t> clear(64);
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> sm4_out(64);
  ULONG sm4_size = 64;
  CheckResult(encrypt(key, clear.data(), 64, sm4_out.data(), &sm4_size), SAR_OK, "SKF_Encrypt");
  Check(sm4_size == 64, "SKF_Encrypt gives 64 bytes");
  close_handle(key);
  WriteFileBytes(out_dir + "\\sm4_plain.bin", clear);
  WriteFileBytes(out_dir + "\\sm4_cipher.bin", sm4_out);
  {
    // The key on the first line and the IV on the second; the inner scope closes the file.
    std::ofstream params(out_dir + "\\sm4_params.txt", std::ios::trunc);
    params << session_key_hex << "\n" << Hex(iv, 16) << "\n";
  }

  // Undone from the inside out: the container is closed before it is deleted, and the application
  // before the device is disconnected. The names are then free for another run on the same key.
  CheckResult(delete_file(application, file_name), SAR_OK, "SKF_DeleteFile");
  CheckResult(close_container(container), SAR_OK, "SKF_CloseContainer");
  CheckResult(delete_container(application, container_name), SAR_OK, "SKF_DeleteContainer");
  CheckResult(close_application(application), SAR_OK, "SKF_CloseApplication");
  CheckResult(disconnect(device), SAR_OK, "SKF_DisConnectDev");
  CheckResult(get_dev_state(name.data(), &state), SAR_OK, "SKF_GetDevState");
  Check(state == 1, "after SKF_DisConnectDev the key, still plugged in, is present (1)");

  // The trace log: banners and every frame, and the secrets that travel in the clear as zeros.
  std::string log;
  {
    // Read in text mode, so CR LF arrives as a single newline, which the line search below relies
    // on. The scope closes the stream, because an open handle could make the deletion further down
    // fail.
    std::ifstream log_in(kLogPath);
    log.assign(std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>());
  }
  Check(log.find("*********** SKF_ConnectDev Start!************") != std::string::npos, "the log has the banners");
  Check(log.find("SendData:: 12") != std::string::npos && log.find("RecData:: 12") != std::string::npos,
        "the log has the frames sent and received");
  Check(log.find(session_key_hex) == std::string::npos, "the session key is not in the log");
  // The set-symmetric-key frame (80 A2): algorithm, key length 16, then the key as 16 zero bytes.
  const std::size_t set_key = log.find("SendData:: 1200");
  bool zeroed = false;
  // Visits each place where the frame header occurs and takes the rest of that line. One matching
  // line is enough; an occurrence that is not followed by the expected fields is passed over.
  for (std::size_t at = log.find("80A20000"); at != std::string::npos; at = log.find("80A20000", at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // After the header come 00000402 for the algorithm and 0010 for the length 16, then 32 zero
    // digits, two for each key byte.
    if (line.find("000004020010" + std::string(32, '0')) != std::string::npos) zeroed = true;
  }
  Check(set_key != std::string::npos && zeroed, "the set-symmetric-key frame carries the key as zeros");
  {
    // Keeps the log with the other results, since the original is deleted next; text mode puts the
    // CR LF back.
    std::ofstream copy(out_dir + "\\QVSKF_LOG.log", std::ios::trunc);
    copy << log;
  }
  // The drive's log is for the next test to create.
  Check(DeleteFileA(kLogPath) != FALSE, "the trace log is removed again");
  // The function pointers taken at the start are invalid from here on.
  FreeLibrary(g_library);
  std::printf("%s: %d check(s) failed\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
  return g_failures == 0 ? 0 : 1;
}
