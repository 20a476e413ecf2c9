// provider_fixture.cpp - provisioning virtual keys through the library, and running openssl.
#include "provider_fixture.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/store.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "skf.h"

// The environment of this process, which Run filters to build the one each child gets.
extern char** environ;

namespace provider_test {

// Shared by all tests of a suite: SetUpTestSuite fills the directories, starts the two keys and
// records their containers, and TearDownTestSuite stops the keys and deletes the directory. A test
// that changes a key's state therefore changes it for the tests after it. The provider's directory
// is fixed at build time.
std::string ProviderTest::work_dir_;
std::string ProviderTest::key_dir_;
std::string ProviderTest::provider_dir_ = QVSKF_PROVIDER_DIR;
Key ProviderTest::first_;
Key ProviderTest::second_;

namespace {

// Settings of the calling shell that would change what a child does. Run strips them all, then
// puts back the values it chooses itself or the test passes in env.
constexpr const char* kDroppedVariables[] = {"QVSKF_PIN",       "QVSKF_CONSOLE", "QVSKF_VKEY_DIR", "OPENSSL_CONF",
                                             "OPENSSL_MODULES", "LD_PRELOAD",    "ASAN_OPTIONS"};

// Builds the null-terminated array that argv and envp must be. The pointers go into the given
// strings, so the vector must outlive the result and must not grow or change afterwards.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A function returning void, because ASSERT_EQ leaves through a plain return.
void Check(const char* what, ULONG rv) { ASSERT_EQ(rv, SAR_OK) << what; }

// The blob's public key as a PEM SubjectPublicKeyInfo.
std::string PublicPem(const std::uint8_t point[65]) {
  // The OSSL_PARAM constructors take non-const pointers, hence the local copies of the name and
  // the point. The length 0 given for the group name makes OpenSSL measure the string itself.
  char group[] = "SM2";
  std::uint8_t copy[65];
  std::memcpy(copy, point, sizeof copy);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy, sizeof copy),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  std::string pem;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_PUBKEY(bio, key) == 1) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      // The data still belongs to the BIO, so it is copied out before BIO_free.
      pem.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
  }
  // Both free functions accept null, so each failure above ends here too and gives an empty
  // string.
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pem;
}

// Turns a blob into an uncompressed point: the byte 0x04, then X, then Y, 1 + 32 + 32 = 65 bytes.
// The blob's coordinate fields are 64 bytes wide with the 256-bit value right-aligned, so it
// starts at offset 32.
void BlobPoint(const ECCPUBLICKEYBLOB& blob, std::uint8_t point[65]) {
  point[0] = 0x04;
  std::memcpy(point + 1, blob.XCoordinate + 32, 32);
  std::memcpy(point + 33, blob.YCoordinate + 32, 32);
}

// A software SM2 exchange pair, enveloped for the container: the private key SM4-ECB encrypted
// under a random key that is SM2-encrypted (on the key) to the container's signing public key.
void ImportExchangePair(DEVHANDLE device, HCONTAINER container, ECCPUBLICKEYBLOB& sign_public,
                        std::uint8_t exchange_point[65]) {
  EVP_PKEY* pair = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(pair, nullptr);
  BIGNUM* d = nullptr;
  std::uint8_t priv[32];
  std::size_t point_length = 0;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // Pads with leading zeros to a fixed 32 bytes. A private key with a zero top byte would
  // otherwise come out shorter and no longer fill two SM4 blocks.
  ASSERT_EQ(BN_bn2binpad(d, priv, sizeof priv), 32);
  BN_clear_free(d);
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, exchange_point, 65, &point_length), 1);
  ASSERT_EQ(point_length, 65u);
  EVP_PKEY_free(pair);

  std::uint8_t wrap_key[16];
  ASSERT_EQ(RAND_bytes(wrap_key, sizeof wrap_key), 1);
  std::uint8_t wrapped[32];
  int out1 = 0, out2 = 0;
  EVP_CIPHER_CTX* sm4 = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex2(sm4, EVP_sm4_ecb(), wrap_key, nullptr, nullptr), 1);
  // The 32 bytes are exactly two 16-byte blocks, so Update writes 32 and Final adds 0. With
  // padding on, Final would add a third block, past the end of wrapped.
  EVP_CIPHER_CTX_set_padding(sm4, 0);
  ASSERT_EQ(EVP_EncryptUpdate(sm4, wrapped, &out1, priv, sizeof priv), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(sm4, wrapped + out1, &out2), 1);
  EVP_CIPHER_CTX_free(sm4);
  ASSERT_EQ(out1 + out2, 32);

  // ECCCIPHERBLOB ends in a one-byte array that stands for the variable-length ciphertext, so the
  // buffer is made larger by the 16 bytes of the wrapped key.
  std::vector<std::uint8_t> cipher(sizeof(ECCCIPHERBLOB) + sizeof wrap_key, 0);
  auto* cipher_blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
  Check("SKF_ExtECCEncrypt", SKF_ExtECCEncrypt(device, &sign_public, wrap_key, sizeof wrap_key, cipher_blob));

  // The cipher blob is the last member of the envelope, so its ciphertext runs past the declared
  // struct in the same way and needs the same extra room.
  std::vector<std::uint8_t> envelope(sizeof(ENVELOPEDKEYBLOB) + sizeof wrap_key, 0);
  auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  // Like the coordinates, the encrypted private key sits right-aligned in its 64-byte field, with
  // the first 32 bytes left zero.
  std::memcpy(blob->cbEncryptedPriKey + 32, wrapped, sizeof wrapped);
  blob->PubKey.BitLen = 256;
  // Offset 1 skips the 0x04 of the point, so X is bytes 1 to 32 and Y bytes 33 to 64.
  std::memcpy(blob->PubKey.XCoordinate + 32, exchange_point + 1, 32);
  std::memcpy(blob->PubKey.YCoordinate + 32, exchange_point + 33, 32);
  // The one placeholder byte counted in sizeof is taken off and the 16 ciphertext bytes are added.
  // A plain struct assignment would cut the ciphertext short.
  std::memcpy(&blob->ECCCipherBlob, cipher_blob, sizeof(ECCCIPHERBLOB) - 1 + sizeof wrap_key);
  Check("SKF_ImportECCKeyPair", SKF_ImportECCKeyPair(container, blob));
  OPENSSL_cleanse(priv, sizeof priv);
  OPENSSL_cleanse(wrap_key, sizeof wrap_key);
}

// Gives an empty string when the PEM does not parse, which Provision checks for. With der null,
// i2d_X509 allocates the output itself, and OPENSSL_free releases it.
std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int length = cert != nullptr ? i2d_X509(cert, &der) : 0;
  std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace

// Private to this user, as a pin-source file must be.
void ProviderTest::WriteFile(const std::string& name, const std::string& bytes) {
  const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name;
  // The mode given to open counts only for a newly created file. This also resets a file that
  // already existed with a wider mode, before any byte is written.
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::string ProviderTest::ReadFile(const std::string& name) {
  std::ifstream in(Path(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the parts as they are, without escaping: tok1 and c1 give "skf:key=tok1;app=", the
// application's name, then ";container=c1". A name containing ';' or '%' must be passed in the
// form the URI is to carry.
std::string ProviderTest::Uri(const std::string& key, const std::string& container, const std::string& extra) {
  std::string uri = "skf:key=" + key + ";app=" + kApp + ";container=" + container;
  if (!extra.empty()) uri += ";" + extra;
  return uri;
}

// Runs a program to its end with a controlled environment, feeds it input, and collects both
// output streams and the exit code. The program is started by path, without a PATH search.
RunResult ProviderTest::Run(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                            const std::string& input) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A variable the test sets itself is dropped here as well, so the child does not see two
    // entries of the same name.
    bool dropped = env.count(name) != 0;
    for (const char* d : kDroppedVariables) dropped = dropped || name == d;
    if (!dropped) environment.push_back(entry);
  }
  environment.push_back("QVSKF_VKEY_DIR=" + key_dir_);
  // An empty configuration unless the test brings its own, so the machine's openssl.cnf has no say
  // in the result.
  if (env.count("OPENSSL_CONF") == 0) environment.push_back("OPENSSL_CONF=/dev/null");
  // An address-sanitized provider and library inside the uninstrumented openssl need the
  // sanitizer runtime loaded first; leaks are then looked for in the whole openssl process.
  if (std::strlen(QVSKF_SANITIZER_PRELOAD) > 0 && program == OPENSSL_COMMAND) {
    environment.push_back(std::string("LD_PRELOAD=") + QVSKF_SANITIZER_PRELOAD);
    environment.push_back("ASAN_OPTIONS=detect_leaks=1");
  } else if (const char* asan = getenv("ASAN_OPTIONS"); asan != nullptr) {
    // Dropped with the others above, so it is put back for programs that run without the preload.
    environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Taken only now that both vectors are complete: growing a vector moves its strings and would
  // leave these pointers dangling.
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(environment);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child with just the three descriptors that dup2 makes, since dup2
  // clears the flag on the copy. If the child inherited the write end of its own stdin, it would
  // never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // no controlling terminal: no prompt
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends. While it held a write end open, reading that pipe would
  // never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // A child may exit without reading its input. The write then fails with EPIPE instead of killing
  // the test process; the setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
  // Closing the pipe is what tells the child its input is complete, also when there was none.
  close(in_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are served in one loop. Reading one to its end first could deadlock with a child
  // blocked on the other, full one. A minute without any event ends the loop early.
  while (open_count > 0) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // At end of file poll may report POLLHUP without POLLIN. It has to lead to the read that
      // returns 0, or the loop would spin without closing the pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the slot can stay in the array while the other pipe
        // is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // A child ended by a signal has no exit code, so the result keeps its initial value.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

RunResult ProviderTest::Openssl(const std::string& command, const std::vector<std::string>& args,
                                const Environment& env, const std::string& input) {
  // The default provider is named explicitly because OpenSSL stops loading it by itself once
  // another provider is loaded. The caller's arguments follow these options.
  std::vector<std::string> all{command, "-provider-path", provider_dir_, "-provider", "qvskf", "-provider", "default"};
  all.insert(all.end(), args.begin(), args.end());
  return Run(OPENSSL_COMMAND, all, env, input);
}

RunResult ProviderTest::PlainOpenssl(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> all{command};
  all.insert(all.end(), args.begin(), args.end());
  return Run(OPENSSL_COMMAND, all);
}

// Configuration text that activates both providers, with the argument choosing which is listed,
// and so loaded, first. Everything else is the same in both variants.
std::string ProviderTest::ProviderConfiguration(bool provider_first) {
  const std::string token = "qvskf = qvskf_sect\n";
  const std::string software = "default = default_sect\n";
  return "openssl_conf = openssl_init\n"
         "[openssl_init]\nproviders = provider_sect\n"
         "[provider_sect]\n" +
         (provider_first ? token + software : software + token) +
         "[default_sect]\nactivate = 1\n"
         "[qvskf_sect]\nmodule = " +
         provider_dir_ + "/qvskf-provider.so\nactivate = 1\n";
}

// Returns the first private key the URI yields, or null. get1 takes a reference of its own, so the
// key outlives the store and its info, and the caller must free it.
EVP_PKEY* ProviderTest::LoadPrivateKey(OSSL_LIB_CTX* libctx, const std::string& uri) {
  OSSL_STORE_CTX* store = OSSL_STORE_open_ex(uri.c_str(), libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (store == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  if (OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY) == 1) {
    while (key == nullptr && OSSL_STORE_eof(store) == 0) {
      OSSL_STORE_INFO* info = OSSL_STORE_load(store);
      if (info == nullptr) break;
      if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
      OSSL_STORE_INFO_free(info);
    }
  }
  OSSL_STORE_close(store);
  return key;
}

// Reads the user PIN's retry counter over a connection of its own and makes no PIN attempt, so
// asking does not alter the count. A result of 1000 means the key or its application could not be
// opened.
unsigned long ProviderTest::RemainingTries(const Key& key) {
  std::string path = key.process->path();
  DEVHANDLE device = nullptr;
  if (SKF_ConnectDev(path.data(), &device) != SAR_OK) return 1000;
  HAPPLICATION app = nullptr;
  char name[] = "DEFAULT_APP";
  ULONG max = 0, remaining = 1000;
  BOOL is_default = FALSE;
  if (SKF_OpenApplication(device, name, &app) == SAR_OK) {
    (void)SKF_GetPINInfo(app, USER_TYPE, &max, &remaining, &is_default);
    (void)SKF_CloseApplication(app);
  }
  (void)SKF_DisConnectDev(device);
  return remaining;
}

namespace {

struct ContainerPlan {
  std::string name;
  bool exchange;
  bool certificate;
};

// Provisions a key: the label, and per container a signing pair made on the key, optionally an
// imported exchange pair and a signing certificate issued by the test's software CA.
void Provision(Key& key, const std::string& label, const std::vector<ContainerPlan>& plans,
               const std::function<std::string(const std::string&)>& certify) {
  // The SKF calls take non-const strings, so names, label and PIN are all passed as local copies.
  std::string path = key.process->path();
  DEVHANDLE device = nullptr;
  Check("SKF_ConnectDev", SKF_ConnectDev(path.data(), &device));
  if (!label.empty()) {
    std::string text = label;
    // Set before the device information is read, so that key.label records the new text. An empty
    // label leaves the key with the one it already has.
    Check("SKF_SetLabel", SKF_SetLabel(device, text.data()));
  }
  DEVINFO info{};
  Check("SKF_GetDevInfo", SKF_GetDevInfo(device, &info));
  // The fields have a fixed size and may be filled without a terminator, so the length is bounded
  // by the field.
  key.serial.assign(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
  key.label.assign(info.Label, strnlen(info.Label, sizeof info.Label));
  HAPPLICATION app = nullptr;
  char app_name[] = "DEFAULT_APP";
  Check("SKF_OpenApplication", SKF_OpenApplication(device, app_name, &app));
  ULONG tries = 0;
  char pin[] = "12345678";
  // Creating containers and keys needs the user's rights, so the PIN comes first. One login serves
  // every container in the loop.
  Check("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, pin, &tries));
  for (const ContainerPlan& plan : plans) {
    Container made;
    made.name = plan.name;
    std::string name = plan.name;
    HCONTAINER container = nullptr;
    Check("SKF_CreateContainer", SKF_CreateContainer(app, name.data(), &container));
    ECCPUBLICKEYBLOB sign_public{};
    // The signing pair must exist before the other steps: the exchange pair is enveloped to its
    // public key, and the certificate is issued for it.
    Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(container, SGD_SM2_1, &sign_public));
    std::uint8_t point[65];
    BlobPoint(sign_public, point);
    made.sign_public_pem = PublicPem(point);
    if (plan.exchange) {
      std::uint8_t exchange[65];
      ImportExchangePair(device, container, sign_public, exchange);
      made.exchange_public_pem = PublicPem(exchange);
    }
    if (plan.certificate) {
      made.sign_certificate_pem = certify(made.sign_public_pem);
      // The certificate is kept as PEM for the tests, while the container takes DER. TRUE marks it
      // as the signing certificate, not the exchange one.
      std::string der = PemToDer(made.sign_certificate_pem);
      ASSERT_FALSE(der.empty());
      Check("SKF_ImportCertificate", SKF_ImportCertificate(container, TRUE, reinterpret_cast<BYTE*>(der.data()),
                                                           static_cast<ULONG>(der.size())));
    }
    (void)SKF_CloseContainer(container);
    key.containers[plan.name] = made;
  }
  (void)SKF_CloseApplication(app);
  (void)SKF_DisConnectDev(device);
}

}  // namespace

void ProviderTest::SetUpTestSuite() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvskf-provider-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  work_dir_ = pattern;
  key_dir_ = work_dir_ + "/keys";
  // Must be set before the keys start and before the first library call, as both find each other
  // through this directory.
  setenv("QVSKF_VKEY_DIR", key_dir_.c_str(), 1);  // for the library in this process and the keys
  unsetenv("QVSKF_CONSOLE");
  unsetenv("QVSKF_PIN");

  // The software CA that certifies the token keys.
  ASSERT_EQ(PlainOpenssl("genpkey", {"-algorithm", "SM2", "-out", Path("ca.key")}).exit_code, 0);
  ASSERT_EQ(PlainOpenssl("req", {"-new", "-x509", "-key", Path("ca.key"), "-subj", "/CN=software CA", "-sm3", "-days",
                                 "30", "-out", Path("ca.pem")})
                .exit_code,
            0);
  int issued = 0;
  auto certify = [&](const std::string& public_pem) {
    // The counter gives each certificate its own set of files: holder1.pub, holder1.csr,
    // holder1.pem, then holder2.
    const std::string stem = Path("holder" + std::to_string(++issued));
    std::ofstream(stem + ".pub") << public_pem;
    // A request has to be signed by the private key it names, and the token's is not available to
    // this command. The CA's key signs it instead, and -force_pubkey below puts the token's public
    // key into the certificate.
    RunResult csr = PlainOpenssl(
        "req", {"-new", "-key", Path("ca.key"), "-subj", "/CN=token holder", "-sm3", "-out", stem + ".csr"});
    RunResult cert =
        PlainOpenssl("x509", {"-req", "-in", stem + ".csr", "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                              "-force_pubkey", stem + ".pub", "-sm3", "-days", "30", "-out", stem + ".pem"});
    EXPECT_EQ(csr.exit_code, 0) << csr.err;
    EXPECT_EQ(cert.exit_code, 0) << cert.err;
    std::ifstream in(stem + ".pem");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // Each key gets its own image and process. Both must be running before Provision can connect to
  // them.
  for (auto [key, name] : {std::pair{&first_, "tok1"}, std::pair{&second_, "tok2"}}) {
    const std::string image = Path(std::string(name) + ".img");
    ASSERT_EQ(e2e::RunVkey("init --image " + image), 0);
    key->process = std::make_unique<e2e::KeyProcess>(key_dir_, name, image);
    ASSERT_TRUE(key->process->Start());
  }
  // c1 has everything: signing pair, exchange pair and certificate. The second name contains ';'
  // and '%', which have a meaning of their own in a URI, and has a signing pair alone.
  Provision(first_, "", {{"c1", true, true}, {"odd;name%1", false, false}}, certify);
  Provision(second_, "second key", {{"c2", false, false}}, certify);
}

void ProviderTest::TearDownTestSuite() {
  // The key processes go first, while their images and directory still exist; the tree is removed
  // last.
  first_.process.reset();
  second_.process.reset();
  first_.containers.clear();
  second_.containers.clear();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

}  // namespace provider_test
