// The build's key tool: makes a fresh key pair and turns a public key into the compiled key block.
#include "publisherkeys.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace publisherkeys;

namespace {

const char kUsage[] = "usage: mv3-keytool generate PRIVATE_KEY PUBLIC_KEY [SCHEME]\n"
                      "       mv3-keytool keyblock PUBLIC_KEY SOURCE_OUT [SCHEME]\n"
                      "       mv3-keytool --version | --help\n"
                      "SCHEME: rsa1024-sha1 (default) or rsa3072-sha256\n";

int fail(const std::string &error)
{
    std::fprintf(stderr, "mv3-keytool: %s\n", error.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The version and help answers come before init(), so they work even where init fails.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("mv3-keytool %s\n", MV3_TOOLS_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string error;
    // init() must succeed before any key is made or checked.
    if (!init(error))
        return fail(error);
    // The scheme argument names the build's key scheme; the key must be of its size.
    const int bits = argc == 5 ? schemeBits(argv[4]) : kLegacyBits;
    if (bits == 0)
        return fail(std::string("unknown key scheme ") + argv[4] + " (rsa1024-sha1 or rsa3072-sha256)");
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "generate") == 0) {
        Bytes priv, pub;
        // Key generation stops at the first failing step, and error names its cause.
        if (!generate(priv, pub, error, bits) || !writeFile(argv[2], priv, true, error) ||
            !writeFile(argv[3], pub, false, error))
            return fail(error);
        return 0;
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "keyblock") == 0) {
        Bytes pub;
        // The key must parse as a public key of the scheme's size before any source is written for
        // it.
        if (!readFile(argv[2], pub, error) || !checkPublicKey(pub, error, bits))
            return fail(std::string(argv[2]) + ": " + error);
        const std::string source = keyBlockSource(pub);
        // The generated source is written as raw bytes to the named output file.
        if (!writeFile(argv[3], Bytes(source.begin(), source.end()), false, error))
            return fail(error);
        return 0;
    }
    // Any other word or argument count gets the usage text on standard error and exit code 2.
    std::fputs(kUsage, stderr);
    return 2;
}
