// Declares the libtomcrypt wrapper: registration, RSA key import, RSASSA-PSS signing and verification.
#pragma once

#include <QByteArray>

#include <tomcrypt.h>

#include <exception>
#include <string>

// Thrown for every failing libtomcrypt call made by the wrapper.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string text) : m_Text(std::move(text)) {}
    const char *what() const noexcept override { return m_Text.c_str(); }

private:
    std::string m_Text;
};

// Size of the compiled-in block that holds the publisher's public key followed by filler.
const unsigned long kVerificationKeyBlockSize = 2048;

// Registers the "sprng" PRNG and the "sha1" and "sha256" hashes and installs libtommath as math
// provider. Called once per engine initialisation, before any check runs; calling it again is harmless.
void registerCrypto();
// Index of the registered "sprng", for key generation.
int cryptoPrngIndex();
// key must be released with rsa_free.
void importRsaKey(rsa_key &key, const unsigned char *data, unsigned long length);
// RSASSA-PSS (PKCS #1 v2.1) over data in the scheme of the key's size: a 1024-bit key with SHA-1
// as message hash and in MGF1 and an 8-byte salt (what servers already publish), a 3072-bit key
// with SHA-256 and a 32-byte salt. Keys of other sizes throw.
bool verifyRsaSignature(rsa_key &key, const unsigned char *data, unsigned long dataLength,
                        const unsigned char *signature, unsigned long signatureLength);
// The same scheme on the signing side; signatureLength holds the buffer size and gets the length written.
void signRsa(rsa_key &key, const unsigned char *data, unsigned long dataLength, unsigned char *signature,
             unsigned long &signatureLength);
// Verifies with a DER public key placed the way the build compiles one in (followed by zero filler up to
// kVerificationKeyBlockSize), so that tools and tests check exactly what the updater would. False,
// never a throw, for a key that is too large or does not import and for a signature that does not verify.
bool verifyWithKeyBlock(const QByteArray &publicKeyDer, const QByteArray &data, const QByteArray &signature);
// Verifies with the publisher's key compiled into this build (library updatekey).
bool verifyWithBuildKey(const unsigned char *data, unsigned long dataLength, const unsigned char *signature,
                        unsigned long signatureLength);

// The publisher's public key: a DER RSAPublicKey followed by filler, generated at build time.
extern const unsigned char verificationKeyBlock[kVerificationKeyBlockSize];
