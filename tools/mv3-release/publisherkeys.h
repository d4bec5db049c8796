// Declares the publisher's key operations: key pair generation, signing and the key block source.
#pragma once

#include <string>
#include <vector>

namespace publisherkeys {

using Bytes = std::vector<unsigned char>;

// The key block the updater compiles in holds the DER RSAPublicKey followed by zero filler.
const unsigned long kKeyBlockSize = 2048;

// The two signature schemes; the key's size names its scheme (see crypto.h):
// 1024-bit keys sign with RSASSA-PSS, SHA-1 and an 8-byte salt (what servers already publish),
// 3072-bit keys with RSASSA-PSS, SHA-256 and a 32-byte salt.
const int kLegacyBits = 1024;
const int kModernBits = 3072;
// "rsa1024-sha1" or "rsa3072-sha256" to bits; 0 for anything else.
int schemeBits(const std::string &scheme);

// Registers the PRNG, hashes and math provider; returns false with a reason on failure.
bool init(std::string &error);
// A fresh pair of kLegacyBits or kModernBits: PKCS #1 RSAPrivateKey and RSAPublicKey, both DER.
bool generate(Bytes &privateDer, Bytes &publicDer, std::string &error, int bits = kLegacyBits);
// RSASSA-PSS over data in the scheme of the key's size; one modulus long. Needs init().
bool sign(const Bytes &privateDer, const Bytes &data, Bytes &signature, std::string &error);
// The RSAPublicKey of a private key; fails unless it is a form the updater accepts.
bool publicKeyOf(const Bytes &privateDer, Bytes &publicDer, std::string &error);
// Accepts a 1024- or 3072-bit RSAPublicKey with exponent 65537 that fits the key block; with
// bits given, only that size.
bool checkPublicKey(const Bytes &publicDer, std::string &error, int bits = 0);
// C++ source defining verificationKeyBlock: the key followed by zero filler.
std::string keyBlockSource(const Bytes &publicDer);

bool readFile(const std::string &path, Bytes &data, std::string &error);
// Writes through the engine's replacement writer, so a failed run leaves no half file and no
// link is followed; a secret gets mode 0600, anything else 0644. replace false refuses any
// existing entry of that name.
bool writeFile(const std::string &path, const Bytes &data, bool secret, std::string &error, bool replace = true);

} // namespace publisherkeys
