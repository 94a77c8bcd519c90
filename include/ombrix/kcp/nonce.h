// Sources of the 16 fresh bytes that start every enciphered datagram, so that
// identical payloads never encrypt to identical datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's cipher context

namespace ombrix::kcp {

class Entropy {
 public:
  virtual ~Entropy() = default;
  // Keys the source.
  virtual void Init() = 0;
  // Writes the next 16 bytes of output to the start of nonce (fewer if it is
  // shorter).
  virtual void Fill(std::span<std::uint8_t> nonce) = 0;
};

// AES-128 under a random key run over a 16-byte state: each Fill encrypts the
// state in place and hands it out. One block encryption per call; the state
// is re-randomised when its first byte is 0, about once in 256 calls. Not safe
// for concurrent use.
class nonceAES128 final : public Entropy {
 public:
  nonceAES128();
  ~nonceAES128() override;
  nonceAES128(const nonceAES128&) = delete;
  nonceAES128& operator=(const nonceAES128&) = delete;

  void Init() override;
  void Fill(std::span<std::uint8_t> nonce) override;

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::array<std::uint8_t, 16> seed{};
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> block;
};

}  // namespace ombrix::kcp
