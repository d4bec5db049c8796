// Defines verifyWithBuildKey apart from the wrapper, so the key tool that generates the key links without it.
#include "crypto.h"

bool verifyWithBuildKey(const unsigned char *data, unsigned long dataLength, const unsigned char *signature,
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
