/*
 * host.c - a small OpenSSL application using the provider: one OSSL_LIB_CTX with the qvskf and
 * default providers, keys loaded by skf: URI, SM2 signatures made from several threads at once.
 *
 *   provider_host PROVIDER_DIR URI1 PUB1.pem URI2 PUB2.pem
 *
 * Phase 1: two threads sign distinct messages with the key of URI1 (one EVP_PKEY shared by both);
 * every signature must verify over its own message and not over the other thread's.
 * Phase 2: two threads, one per key (two virtual keys at once), each checked against its own
 * public key. The PIN comes from QVSKF_PIN. Prints "ok" and exits 0 when every check held.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define ROUNDS 20

struct worker {
  OSSL_LIB_CTX *libctx;
  EVP_PKEY *key;   /* the token key */
  EVP_PKEY *check; /* its public key, from a file, for verification by the default provider */
  char tag;        /* what this thread's messages start with */
  char other;      /* what the other thread's start with */
  int failures;
};

static EVP_PKEY *load_token_key(OSSL_LIB_CTX *libctx, const char *uri) {
  EVP_PKEY *key = NULL;
  OSSL_STORE_CTX *store = OSSL_STORE_open_ex(uri, libctx, NULL, NULL, NULL, NULL, NULL, NULL);
  if (store == NULL) return NULL;
  OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
  while (key == NULL && !OSSL_STORE_eof(store)) {
    OSSL_STORE_INFO *info = OSSL_STORE_load(store);
    if (info != NULL && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
    OSSL_STORE_INFO_free(info);
    if (info == NULL && OSSL_STORE_error(store)) break;
  }
  OSSL_STORE_close(store);
  return key;
}

static EVP_PKEY *load_public_key(OSSL_LIB_CTX *libctx, const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) return NULL;
  EVP_PKEY *key = PEM_read_PUBKEY_ex(f, NULL, NULL, NULL, libctx, NULL);
  fclose(f);
  return key;
}

static int sign(OSSL_LIB_CTX *libctx, EVP_PKEY *key, const char *message, unsigned char *sig, size_t *siglen) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  int ok = md != NULL && EVP_DigestSignInit_ex(md, NULL, "SM3", libctx, NULL, key, NULL) == 1 &&
           EVP_DigestSign(md, sig, siglen, (const unsigned char *)message, strlen(message)) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

static int verify(OSSL_LIB_CTX *libctx, EVP_PKEY *key, const char *message, const unsigned char *sig, size_t siglen) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = NULL;
  int ok = md != NULL && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", libctx, "provider=default", key, NULL) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1 &&
           EVP_DigestVerify(md, sig, siglen, (const unsigned char *)message, strlen(message)) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

static void *work(void *arg) {
  struct worker *w = arg;
  for (int i = 0; i < ROUNDS; ++i) {
    char mine[64], theirs[64];
    unsigned char sig[80];
    size_t siglen = sizeof sig;
    snprintf(mine, sizeof mine, "%c message %d", w->tag, i);
    snprintf(theirs, sizeof theirs, "%c message %d", w->other, i);
    if (!sign(w->libctx, w->key, mine, sig, &siglen)) {
      fprintf(stderr, "thread %c: signing %d failed\n", w->tag, i);
      ERR_print_errors_fp(stderr);
      ++w->failures;
      continue;
    }
    if (!verify(w->libctx, w->check, mine, sig, siglen)) {
      fprintf(stderr, "thread %c: signature %d does not verify over its message\n", w->tag, i);
      ++w->failures;
    }
    if (verify(w->libctx, w->check, theirs, sig, siglen)) {
      fprintf(stderr, "thread %c: signature %d verifies over the other thread's message\n", w->tag, i);
      ++w->failures;
    }
    ERR_clear_error();
  }
  return NULL;
}

static int run_pair(struct worker *a, struct worker *b) {
  pthread_t ta, tb;
  if (pthread_create(&ta, NULL, work, a) != 0) return 0;
  if (pthread_create(&tb, NULL, work, b) != 0) {
    pthread_join(ta, NULL);
    return 0;
  }
  pthread_join(ta, NULL);
  pthread_join(tb, NULL);
  return a->failures == 0 && b->failures == 0;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PROVIDER_DIR URI1 PUB1.pem URI2 PUB2.pem\n", argv[0]);
    return 2;
  }
  OSSL_LIB_CTX *libctx = OSSL_LIB_CTX_new();
  if (libctx == NULL || OSSL_PROVIDER_set_default_search_path(libctx, argv[1]) != 1) return 1;
  OSSL_PROVIDER *token = OSSL_PROVIDER_load(libctx, "qvskf");
  OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(libctx, "default");
  if (token == NULL || deflt == NULL) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  EVP_PKEY *key1 = load_token_key(libctx, argv[2]);
  EVP_PKEY *pub1 = load_public_key(libctx, argv[3]);
  EVP_PKEY *key2 = load_token_key(libctx, argv[4]);
  EVP_PKEY *pub2 = load_public_key(libctx, argv[5]);
  if (key1 == NULL || pub1 == NULL || key2 == NULL || pub2 == NULL) {
    fprintf(stderr, "loading the keys failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  struct worker a = {libctx, key1, pub1, 'A', 'B', 0};
  struct worker b = {libctx, key1, pub1, 'B', 'A', 0};
  const int shared_key = run_pair(&a, &b);
  struct worker c = {libctx, key1, pub1, 'C', 'D', 0};
  struct worker d = {libctx, key2, pub2, 'D', 'C', 0};
  const int two_keys = run_pair(&c, &d);
  printf("one key, two threads: %s\ntwo keys, two threads: %s\n", shared_key ? "ok" : "FAILED",
         two_keys ? "ok" : "FAILED");
  EVP_PKEY_free(key1);
  EVP_PKEY_free(key2);
  EVP_PKEY_free(pub1);
  EVP_PKEY_free(pub2);
  OSSL_PROVIDER_unload(token);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(libctx);
  return shared_key && two_keys ? 0 : 1;
}
