// Defines the libtomcrypt wrapper; every library failure becomes a crypt_exception.
#include "crypto.h"

namespace {

int s_sha1Index = -1;
int s_sha256Index = -1;
int s_sprngIndex = -1;

// The scheme a key signs and verifies in, named by its size, so that a signature can never pick a
// weaker hash for a key.
struct Scheme {
    int hashIndex;
    unsigned long saltLength;
};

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

Scheme schemeOf(const rsa_key &key, const char *call)
{
    const int bits = ltc_mp.count_bits(key.N);
    if (bits == 1024)
        return Scheme{s_sha1Index, 8};
    if (bits == 3072)
        return Scheme{s_sha256Index, 32};
    throw crypt_exception(std::string(call) + ": no signature scheme for " + std::to_string(bits) + "-bit keys");
}

// The message digest in the scheme's hash; digestLength gets its length.
void digestOf(const Scheme &scheme, const unsigned char *data, unsigned long length, unsigned char (&digest)[32],
              unsigned long &digestLength)
{
    digestLength = sizeof digest;
    check(hash_memory(scheme.hashIndex, nonNull(data), length, digest, &digestLength), "hash_memory");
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

int cryptoPrngIndex()
{
    return s_sprngIndex;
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
    const Scheme scheme = schemeOf(key, "rsa_verify_hash");
    unsigned char digest[32];
    unsigned long digestLength = 0;
    digestOf(scheme, data, dataLength, digest, digestLength);
    int valid = 0;
    check(rsa_verify_hash_ex(nonNull(signature), signatureLength, digest, digestLength, LTC_PKCS_1_PSS,
                             scheme.hashIndex, scheme.saltLength, &valid, &key),
          "rsa_verify_hash");
    return valid != 0;
}

bool verifyWithKeyBlock(const QByteArray &publicKeyDer, const QByteArray &data, const QByteArray &signature)
{
    if (publicKeyDer.size() > int(kVerificationKeyBlockSize))
        return false;
    QByteArray block = publicKeyDer;
    block.append(QByteArray(int(kVerificationKeyBlockSize) - block.size(), '\0'));
    const auto bytes = [](const QByteArray &array) {
        return reinterpret_cast<const unsigned char *>(array.constData());
    };
    rsa_key key;
    try {
        importRsaKey(key, bytes(block), kVerificationKeyBlockSize);
    } catch (const crypt_exception &) {
        return false;
    }
    bool valid = false;
    try {
        valid = verifyRsaSignature(key, bytes(data), data.size(), bytes(signature), signature.size());
    } catch (const crypt_exception &) {
        valid = false;
    }
    rsa_free(&key);
    return valid;
}

void signRsa(rsa_key &key, const unsigned char *data, unsigned long dataLength, unsigned char *signature,
             unsigned long &signatureLength)
{
    const Scheme scheme = schemeOf(key, "rsa_sign_hash");
    unsigned char digest[32];
    unsigned long digestLength = 0;
    digestOf(scheme, data, dataLength, digest, digestLength);
    check(rsa_sign_hash_ex(digest, digestLength, signature, &signatureLength, LTC_PKCS_1_PSS, nullptr, s_sprngIndex,
                           scheme.hashIndex, scheme.saltLength, &key),
          "rsa_sign_hash");
}
