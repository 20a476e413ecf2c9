// Owning pointers for OpenSSL objects: each frees its object with that object's own free function.
#ifndef QVSKF_SKFTOOL_OPENSSL_PTR_H
#define QVSKF_SKFTOOL_OPENSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace skftool {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;

}  // namespace skftool

#endif  // QVSKF_SKFTOOL_OPENSSL_PTR_H
