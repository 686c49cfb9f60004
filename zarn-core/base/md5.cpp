#include "zarn-core/base/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace base {

namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup under a lock.
const EVP_MD* md5Algorithm() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (fetched == nullptr) throw std::runtime_error("MD5 is not available from OpenSSL");
    return fetched;
  }();
  return md;
}

// One context per thread, reset for each digest: making and freeing a context per digest costs
// more than hashing a short text.
EVP_MD_CTX* threadContext() {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local const Context context;
  if (context.ctx == nullptr) throw std::runtime_error("OpenSSL MD5 context allocation failed");
  return context.ctx;
}

}  // namespace

Md5Digest Md5(std::string_view data) {
  Md5Digest digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = threadContext();
  if (EVP_DigestInit_ex2(ctx, md5Algorithm(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size()) {
    throw std::runtime_error("OpenSSL MD5 digest failed");
  }
  return digest;
}

}  // namespace base
