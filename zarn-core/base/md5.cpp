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

}  // namespace

Md5Digest Md5(std::string_view data) {
  Md5Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, md5Algorithm(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("OpenSSL MD5 digest failed");
  }
  return digest;
}

}  // namespace base
