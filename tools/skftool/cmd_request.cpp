// cmd_request.cpp - req: a PKCS#10 certificate request for a container's signing key, signed on
// the key (SM2 with SM3 over Z || CertificationRequestInfo). OpenSSL builds and encodes the
// request; the key computes the digest and the signature.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "bytes_io.h"
#include "digest.h"
#include "session.h"
#include "openssl_ptr.h"
#include "sm2_der.h"
#include "stream.h"
#include "tool.h"

namespace skftool {
namespace {

// Builds a PKCS#10 request for the signing key of a container. MakeRequest parses the subject,
// logs in, and copies the public key into an OpenSSL request, then encodes the part to be signed,
// has it hashed and signed on the key, and puts the signature back into the request before writing
// it as PEM or DER. The order matters: version, subject and public key must be in place before the
// encoding, since the signature covers them. OpenSSL objects are held in owning pointers, so an
// early failure releases them.
struct RequestArgs {
  std::string container;
  std::string subject;
  std::string id = kDefaultSignerId;
  std::string form = "pem";
  std::string out;
};

using RequestPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using BitStringPtr = OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;

// "/CN=Alice/O=Example" (as `openssl req -subj` takes it).
NamePtr ParseSubject(const std::string& text) {
  // Later parts need no such test, as the loop consumes the slashes between them. A lone "/"
  // passes and gives an empty name.
  if (text.empty() || text[0] != '/') UsageError("--subject is /TYPE=value/..., for example /CN=Alice/O=Example");
  NamePtr name{X509_NAME_new()};
  if (!name) Failure("out of memory");
  std::size_t at = 1;
  // For "/CN=Alice/O=Example" the first round finds the slash at 9 and takes "CN=Alice"; the
  // second starts at 10, finds no slash and takes "O=Example" up to the length, 19. Then at is 20
  // and the loop ends. There is no escape for a slash, so a value cannot contain one.
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    // Only the first equals sign separates, so "CN=a=b" has the value "a=b". An empty type, an
    // empty value or an empty part, as in "//CN=a", is refused.
    const std::size_t equals = part.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == part.size()) {
      UsageError("--subject: '" + part + "' is not TYPE=value");
    }
    const std::string type = part.substr(0, equals);
    const std::string value = part.substr(equals + 1);
    // The first -1 tells OpenSSL to measure the string, the second appends the entry at the end,
    // and the 0 puts it in an RDN of its own, so the order typed is kept.
    if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      UsageError("--subject: unknown attribute type '" + type + "'");
    }
    at = end + 1;
  }
  return name;
}

void MakeRequest(GlobalOptions& options, const RequestArgs& args) {
  // The subject and the ID are checked before the session opens, so a typing error costs no PIN
  // entry.
  NamePtr subject = ParseSubject(args.subject);
  if (args.id.empty()) UsageError("the signer's ID is empty");
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  ECCPUBLICKEYBLOB key = session.PublicKey(true);

  // The key's blob reaches OpenSSL by way of DER: it is encoded as SubjectPublicKeyInfo and parsed
  // back into a key object.
  const Bytes spki = EncodePublicKey(key, Form::kDer);
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = spki.data();
  PkeyPtr public_key{d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()))};
  RequestPtr request{X509_REQ_new()};
  // The setters take their own copy of the name and their own reference to the key, so the smart
  // pointers here still own what they hold.
  if (!public_key || !request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), public_key.get()) != 1) {
    Failure("cannot build the certificate request");
  }
  // What is signed: the DER CertificationRequestInfo.
  unsigned char* info = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which must then be released with
  // OPENSSL_free once it has been copied.
  const int info_length = i2d_re_X509_REQ_tbs(request.get(), &info);
  if (info_length <= 0) Failure("cannot encode the certificate request");
  Bytes tbs(info, info + info_length);
  OPENSSL_free(info);

  Bytes id(args.id.begin(), args.id.end());
  // The digest takes in the signer's ID and public key (the Z value) as well as the encoded
  // request. A verifier must use the same ID, or the signature will not match.
  const Digest digest = Sm3OnKey(session.device(), &key, id, tbs);
  ECCSIGNATUREBLOB signature{};
  // The card receives the finished digest, not the request, so whatever the signature is to cover
  // must already be hashed in.
  Check("sign the certificate request",
        SKF_ECCSignData(container, const_cast<BYTE*>(digest.data()), static_cast<ULONG>(digest.size()), &signature));
  // The request needs the signature as DER, not as the fixed-size blob the card returns.
  const Bytes der_signature = EncodeSignature(signature);

  AlgorithmPtr algorithm{X509_ALGOR_new()};
  BitStringPtr bits{ASN1_BIT_STRING_new()};
  if (!algorithm || !bits ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_SM2_with_SM3), V_ASN1_UNDEF, nullptr) != 1 ||
      ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(der_signature.data()),
                          static_cast<int>(der_signature.size())) != 1 ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1) {
    Failure("cannot set the request's signature");
  }
  // The low three bits hold the number of unused bits, and the flag tells the encoder to use that
  // number. Without it OpenSSL would drop trailing zero bits: a signature ending in 0x50 would be
  // marked as having 4 unused bits, though its DER must be kept as whole bytes.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // This call takes ownership of the bit string, hence release(); keeping it in the smart pointer
  // would free it twice. The algorithm was copied above and stays with its own pointer.
  X509_REQ_set0_signature(request.get(), bits.release());

  Bytes out;
  // The option check admits only pem and der, so the other branch is PEM.
  if (args.form == "der") {
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    if (length <= 0) Failure("cannot encode the certificate request");
    out.assign(der, der + length);
    OPENSSL_free(der);
  } else {
    BioPtr bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) Failure("cannot encode the certificate request");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied while the BIO is alive
    // and are not freed separately.
    const long length = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, data + length);
  }
  WriteOutput(args.out, out);
}

}  // namespace

void AddRequestCommand(CLI::App& app, GlobalOptions& options, Action& action) {
  // Shared with the callback and the stored action, because both run after this function has
  // returned.
  auto args = std::make_shared<RequestArgs>();
  CLI::App* req = app.add_subcommand("req",
                                     "a PKCS#10 certificate request for a container's signing key, signed on the "
                                     "key (SM2 with SM3; needs the user PIN)");
  req->add_option("container", args->container, "the container's name")->required();
  req->add_option("-s,--subject", args->subject, "the subject, /CN=Alice/O=Example")->required();
  // The default shown in the help is the one RequestArgs starts with. An empty ID passes the
  // parser and is refused in MakeRequest.
  req->add_option("--id", args->id, "the signer's ID in the signature's Z value")->capture_default_str();
  req->add_option("-f,--form", args->form, "pem or der")->check(CLI::IsMember({"pem", "der"}))->capture_default_str();
  req->add_option("-o,--out", args->out, "write the request to this file");
  req->callback([&, args] { action = [&options, args] { MakeRequest(options, *args); }; });
}

}  // namespace skftool
