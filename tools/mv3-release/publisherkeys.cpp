// Defines the publisher's key operations on libtomcrypt with libtommath.
#include "publisherkeys.h"

#include "crypto.h"
#include "files.h"

#include <cstdio>

namespace publisherkeys {

namespace {

// The writer takes a real address even for an empty file.
const unsigned char *nonNull(const Bytes &bytes)
{
    // Static, so the address stays valid after the call returns.
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// Turns a libtomcrypt status into a bool, with error set to "call: message" on failure.
bool ok(int err, const char *call, std::string &error)
{
    if (err == CRYPT_OK)
        return true;
    error = std::string(call) + ": " + error_to_string(err);
    return false;
}

// rsa_free runs only when loaded is set, so a failed import or key generation never frees an
// unfilled rsa_key.
struct Key {
    rsa_key key;
    bool loaded = false;
    ~Key()
    {
        if (loaded)
            rsa_free(&key);
    }
};

bool importKey(const Bytes &der, Key &key, std::string &error)
{
    // libtomcrypt asserts on a zero-length key and takes the whole process down.
    if (der.empty()) {
        error = "empty key file";
        return false;
    }
    try {
        importRsaKey(key.key, der.data(), der.size());
    } catch (const crypt_exception &e) {
        error = e.what();
        return false;
    }
    // Set only once importRsaKey has returned without throwing.
    key.loaded = true;
    return true;
}

} // namespace

bool init(std::string &error)
{
    try {
        registerCrypto();
    } catch (const crypt_exception &e) {
        error = e.what();
        return false;
    }
    return true;
}

// Only these exact strings match; the 0 for anything else is rejected by generate.
int schemeBits(const std::string &scheme)
{
    if (scheme == "rsa1024-sha1")
        return kLegacyBits;
    if (scheme == "rsa3072-sha256")
        return kModernBits;
    return 0;
}

bool generate(Bytes &privateDer, Bytes &publicDer, std::string &error, int bits)
{
    if (bits != kLegacyBits && bits != kModernBits) {
        error = "no scheme for " + std::to_string(bits) + "-bit keys";
        return false;
    }
    // rand_prime sets the two top bits of each prime, so the modulus has exactly the size asked
    // for; the loop is a guard, not an expected path.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Key key;
        // The size is given in bytes: 1024 bits give 128 and 3072 give 384. The exponent 65537 is
        // the one checkPublicKey requires.
        if (!ok(rsa_make_key(nullptr, cryptoPrngIndex(), bits / 8, 65537, &key.key), "rsa_make_key", error))
            return false;
        // Set at once, so every later return in this attempt frees the key.
        key.loaded = true;
        // rsa_export writes the real lengths into privLen and pubLen, which then trim these
        // 4096-byte buffers.
        privateDer.assign(4096, 0);
        publicDer.assign(4096, 0);
        unsigned long privLen = privateDer.size(), pubLen = publicDer.size();
        if (!ok(rsa_export(privateDer.data(), &privLen, PK_PRIVATE, &key.key), "rsa_export", error) ||
            !ok(rsa_export(publicDer.data(), &pubLen, PK_PUBLIC, &key.key), "rsa_export", error))
            return false;
        privateDer.resize(privLen);
        publicDer.resize(pubLen);
        // Checks the size and the exact DER form; on failure a fresh key is tried, and after 8
        // attempts the reason from the last check is returned.
        if (checkPublicKey(publicDer, error, bits))
            return true;
    }
    return false;
}

bool sign(const Bytes &privateDer, const Bytes &data, Bytes &signature, std::string &error)
{
    Key key;
    if (!importKey(privateDer, key, error))
        return false;
    // importKey accepts public keys as well, so the type is checked here.
    if (key.key.type != PK_PRIVATE) {
        error = "not a private key";
        return false;
    }
    // The modulus size alone picks the signature scheme.
    const int bits = ltc_mp.count_bits(key.key.N);
    if (bits != kLegacyBits && bits != kModernBits) {
        error = "no scheme for " + std::to_string(bits) + "-bit keys";
        return false;
    }
    // The buffer is twice the modulus: 768 bytes for 3072 bits. sigLen comes back with the real
    // length, which trims it.
    signature.assign(size_t(bits / 8) * 2, 0);
    unsigned long sigLen = signature.size();
    try {
        signRsa(key.key, data.data(), data.size(), signature.data(), sigLen);
    } catch (const crypt_exception &e) {
        error = e.what();
        return false;
    }
    signature.resize(sigLen);
    return true;
}

bool publicKeyOf(const Bytes &privateDer, Bytes &publicDer, std::string &error)
{
    Key key;
    if (!importKey(privateDer, key, error))
        return false;
    if (key.key.type != PK_PRIVATE) {
        error = "not a private key";
        return false;
    }
    publicDer.assign(4096, 0);
    unsigned long length = publicDer.size();
    if (!ok(rsa_export(publicDer.data(), &length, PK_PUBLIC, &key.key), "rsa_export", error))
        return false;
    publicDer.resize(length);
    // No bits given, so either accepted size passes.
    return checkPublicKey(publicDer, error);
}

bool checkPublicKey(const Bytes &publicDer, std::string &error, int bits)
{
    // Rejected before decoding, so an oversized input is never imported.
    if (publicDer.size() > kKeyBlockSize) {
        error = "public key is " + std::to_string(publicDer.size()) + " bytes, more than the key block holds";
        return false;
    }
    Key key;
    if (!importKey(publicDer, key, error))
        return false;
    const int size = ltc_mp.count_bits(key.key.N);
    if (key.key.type != PK_PUBLIC || (size != kLegacyBits && size != kModernBits) ||
        ltc_mp.get_int(key.key.e) != 65537) {
        error = "not a 1024-bit or 3072-bit RSA public key with exponent 65537";
        return false;
    }
    // bits 0 accepts either size.
    if (bits != 0 && size != bits) {
        error = "a " + std::to_string(size) + "-bit key, expected " + std::to_string(bits) + " bits";
        return false;
    }
    // Exactly the DER form, so that the block's filler is never mistaken for part of the key.
    Bytes exported(kKeyBlockSize, 0);
    unsigned long length = exported.size();
    if (!ok(rsa_export(exported.data(), &length, PK_PUBLIC, &key.key), "rsa_export", error))
        return false;
    exported.resize(length);
    // Byte for byte: trailing bytes or any other encoding of the same key make the two differ.
    if (exported != publicDer) {
        error = "public key is not a plain DER RSAPublicKey";
        return false;
    }
    return true;
}

std::string keyBlockSource(const Bytes &publicDer)
{
    std::string out = "// Generated at build time: the publisher's public key block for signature checks.\n"
                      "#include \"crypto.h\"\n\n"
                      "const unsigned char verificationKeyBlock[kVerificationKeyBlockSize] = {";
    // "0x%02x," needs 5 characters and the terminator.
    char hex[8];
    for (size_t i = 0; i < publicDer.size(); ++i) {
        std::snprintf(hex, sizeof hex, "0x%02x,", publicDer[i]);
        // Starts a new indented line at bytes 0, 12, 24 and so on; each byte is followed by a
        // comma.
        out += i % 12 ? " " : "\n    ";
        out += hex;
    }
    out += "\n    // The rest of the block is zero filler that the DER decoder never reads.\n};\n";
    return out;
}

bool readFile(const std::string &path, Bytes &data, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    // Cleared first, so a reused vector ends up holding only this file.
    data.clear();
    unsigned char buf[65536];
    size_t n;
    // Reads 64 KiB chunks until fread returns 0; ferror then tells a read error from the end of
    // the file.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed)
        error = "cannot read " + path;
    // On a read error, data still holds whatever was read before it.
    return !failed;
}

bool writeFile(const std::string &path, const Bytes &data, bool secret, std::string &error, bool replace)
{
    mvpatch::ReplacementFile file(path, secret ? 0600 : 0644);
    if (!file.IsOpen()) {
        error = "cannot create a temporary file beside " + path;
        return false;
    }
    // Commit runs only after a successful Write.
    if (!file.Write(nonNull(data), data.size()) || !file.Commit(replace)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace publisherkeys
