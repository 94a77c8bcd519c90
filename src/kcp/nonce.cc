/*
 * Nonces come from a chain: each Fill encrypts the seed in place with AES-128 in ECB mode under a
 * random key kept only in the cipher context, then copies the result out, so each nonce is the
 * encryption of the one before. Init makes the key and seed and runs on the first Fill.
 */
#include "ombrix/kcp/nonce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace ombrix::kcp {

void nonceAES128::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

nonceAES128::nonceAES128() = default;
nonceAES128::~nonceAES128() = default;

void nonceAES128::Init() {
  // Failures of the random source are not reported: the generator goes on
  // with what it has.
  std::array<std::uint8_t, 16> key{};
  (void)RAND_bytes(key.data(), static_cast<int>(key.size()));
  (void)RAND_bytes(seed.data(), static_cast<int>(seed.size()));
  block.reset(EVP_CIPHER_CTX_new());
  if (block) {
    EVP_EncryptInit_ex(block.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(block.get(), 0);
  }
  std::fill(key.begin(), key.end(), std::uint8_t{0});
}

void nonceAES128::Fill(std::span<std::uint8_t> nonce) {
  if (!block) Init();
  if (seed[0] == 0) (void)RAND_bytes(seed.data(), static_cast<int>(seed.size()));
  int outLen = 0;
  if (block)
    EVP_EncryptUpdate(block.get(), seed.data(), &outLen, seed.data(),
                      static_cast<int>(seed.size()));
  // A nonce longer than the seed gets only the seed's length written, and the rest is left as it
  // was.
  std::copy_n(seed.begin(), std::min(seed.size(), nonce.size()), nonce.begin());
}

}  // namespace ombrix::kcp
