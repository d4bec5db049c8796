// Defines the libtomcrypt wrapper; every library failure becomes a crypt_exception.
#include "crypto.h"

namespace {

int s_sha1Index = -1;
int s_sha256Index = -1;
int s_sprngIndex = -1;

// libtomcrypt aborts the process on a null pointer even with length 0, so empty input
// gets a real address.
const unsigned char *nonNull(const unsigned char *p)
{
    static const unsigned char empty = 0;
    return p ? p : &empty;
}

void check(int err, const char *call)
{
    if (err != CRYPT_OK)
        throw crypt_exception(std::string(call) + ": " + error_to_string(err));
}

} // namespace

void registerCrypto()
{
    const int prng = register_prng(&sprng_desc);
    ltc_mp = ltm_desc;
    const int hash = register_hash(&sha1_desc);
    const int hash256 = register_hash(&sha256_desc);
    if (prng == -1 || hash == -1 || hash256 == -1)
        throw crypt_exception("Error registering sha1");
    s_sha1Index = find_hash("sha1");
    s_sha256Index = find_hash("sha256");
    s_sprngIndex = find_prng("sprng");
}

void importRsaKey(rsa_key &key, const unsigned char *data, unsigned long length)
{
    // libtomcrypt asserts on zero lengths, which would abort the process instead of failing a check.
    if (length == 0)
        throw crypt_exception("rsa_import: empty key");
    check(rsa_import(nonNull(data), length, &key), "rsa_import");
}

bool verifyRsaSignature(rsa_key &key, const unsigned char *data, unsigned long dataLength,
                        const unsigned char *signature, unsigned long signatureLength)
{
    if (signatureLength == 0)
        throw crypt_exception("rsa_verify_hash: empty signature");
    // The key's size names the scheme, so a signature can never pick a weaker hash for a key.
    const int bits = ltc_mp.count_bits(key.N);
    if (bits != 1024 && bits != 3072)
        throw crypt_exception("rsa_verify_hash: no signature scheme for " + std::to_string(bits) + "-bit keys");
    const bool modern = bits == 3072;
    const int hash = modern ? s_sha256Index : s_sha1Index;
    unsigned char digest[32];
    unsigned long digestLength = sizeof digest;
    check(hash_memory(hash, nonNull(data), dataLength, digest, &digestLength), "hash_memory");
    int valid = 0;
    check(rsa_verify_hash_ex(nonNull(signature), signatureLength, digest, digestLength, LTC_PKCS_1_PSS, hash,
                             modern ? 32 : 8, &valid, &key),
          "rsa_verify_hash");
    return valid != 0;
}

bool verifyPublisherSignature(const unsigned char *data, unsigned long dataLength, const unsigned char *signature,
                              unsigned long signatureLength)
{
    rsa_key key;
    importRsaKey(key, verificationKeyBlock, sizeof verificationKeyBlock);
    try {
        const bool valid = verifyRsaSignature(key, data, dataLength, signature, signatureLength);
        rsa_free(&key);
        return valid;
    } catch (...) {
        rsa_free(&key);
        throw;
    }
}
