// Defines Sha512 on OpenSSL's EVP interface, reading with plain POSIX calls.
#include "sha512.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// OpenSSL keeps per-thread state (its error queue) and frees it when the thread exits, but only
// while the library is still set up. A pool thread can end after OpenSSL's clean-up at exit
// (waiting for a QThread returns before the thread has run its exit handlers), and its state then
// leaks; so a hash on any thread but the first releases that state when it is done. The first
// thread keeps it for the clean-up at exit.
class ThreadStateRelease
{
public:
    ThreadStateRelease() = default;
    ~ThreadStateRelease()
    {
        if (::gettid() != ::getpid())
            OPENSSL_thread_stop();
    }
    ThreadStateRelease(const ThreadStateRelease &) = delete;
    ThreadStateRelease &operator=(const ThreadStateRelease &) = delete;
};

QString toHex(const unsigned char *digest, unsigned int length)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

} // namespace

struct Sha512::Stream::State {
    const ThreadStateRelease release;
    const Ctx ctx{EVP_MD_CTX_new()};
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
};

Sha512::Stream::Stream() : m_state(new State) {}

Sha512::Stream::~Stream() = default;

void Sha512::Stream::add(const void *data, size_t size)
{
    m_state->ok = m_state->ok && EVP_DigestUpdate(m_state->ctx.get(), data, size) == 1;
}

QString Sha512::Stream::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_state->ok || EVP_DigestFinal_ex(m_state->ctx.get(), digest, &length) != 1)
        return QString();
    m_state->ok = false;
    return toHex(digest, length);
}

Sha512::Status Sha512::hashFile(const QString &path, QString &hexDigest)
{
    const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return OpenFailed;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Stream hash;
    const quint64 size = quint64(st.st_size);
    // Sized to the file: zeroing a whole chunk for each of thousands of small files costs more
    // than hashing them.
    std::vector<unsigned char> buffer(size_t(std::min<quint64>(std::max<quint64>(size, 1), kChunkSize)));
    quint64 total = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ReadFailed;
        }
        if (got == 0)
            break;
        total += quint64(got);
        hash.add(buffer.data(), size_t(got));
    }
    // A file that changed size while we read it is not the file that was checked.
    if (total != size)
        return ReadFailed;
    const QString hex = hash.hexDigest();
    if (hex.isEmpty())
        return ReadFailed;
    hexDigest = hex;
    return Ok;
}

QString Sha512::hashHex(const QByteArray &data)
{
    Stream hash;
    hash.add(data.constData(), size_t(data.size()));
    return hash.hexDigest();
}
