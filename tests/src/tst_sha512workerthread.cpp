// Tests that a hash on a worker thread leaves no OpenSSL state behind for the thread's exit.
//
// A plain program: a worker hashes, then ends only after OpenSSL's clean-up has run, as a pool
// thread can at the program's exit. State left on the worker then leaks, which a leak-checking
// build reports at exit with a failing status. Other builds only check the digests.
#include "sha512.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

int main()
{
    std::mutex mutex;
    std::condition_variable changed;
    bool hashed = false;
    bool release = false;
    QString digest;
    std::thread worker([&] {
        digest = Sha512::hashHex("abc");
        std::unique_lock<std::mutex> lock(mutex);
        hashed = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return hashed; });
    }
    // What the program's exit does while the parked worker has not ended yet.
    OPENSSL_cleanup();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    worker.join();

    // Known answer for "abc".
    const QString expected = QStringLiteral("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    if (digest != expected) {
        std::fprintf(stderr, "FAIL: worker digest %s\n", qPrintable(digest));
        return 1;
    }
    std::puts("PASS: worker thread hashed and ended after the clean-up");
    return 0;
}
