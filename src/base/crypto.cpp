#include "base/crypto.hpp"

#include "base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace base::crypto {

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
         &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

Key32 derive_key(std::string_view master, std::string_view purpose) {
    auto mac = hmac_sha256(master, purpose);
    Key32 k;
    std::copy(mac.begin(), mac.begin() + 32, k.begin());
    return k;
}

namespace {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

std::string seal(const Key32& key, std::string_view plain, std::string_view aad) {
    std::string nonce = base::random::bytes(12);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string out = nonce;
    out.resize(12 + plain.size() + 16);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data())) ||
        !EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) ||
        !EVP_EncryptUpdate(ctx.get(), o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), o + 12 + len, &len) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()))
        throw std::runtime_error("AES-GCM seal failed");
    return out;
}

std::optional<std::string> open(const Key32& key, std::string_view sealed, std::string_view aad) {
    if (sealed.size() < 12 + 16) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::size_t n = sealed.size() - 28;
    std::string plain(n, '\0');
    auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    int len = 0;
    std::string tag(sealed.substr(12 + n));
    if (!EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) ||
        !EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) ||
        !EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + 12, static_cast<int>(n)) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()))
        return std::nullopt;
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) return std::nullopt;
    return plain;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base::crypto
