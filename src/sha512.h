// Declares Sha512, the one SHA-512 file digest used by every check and by plan compilation.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

class Sha512
{
public:
    enum Status { Ok, OpenFailed, ReadFailed };

    // A digest fed in pieces, for bytes that are hashed on their way elsewhere (a copy).
    class Stream
    {
    public:
        Stream();
        ~Stream();
        Stream(const Stream &) = delete;
        Stream &operator=(const Stream &) = delete;

        void add(const void *data, size_t size);
        // 128 lower-case characters, or an empty string when the library failed at any step.
        QString hexDigest();

    private:
        struct State;
        std::unique_ptr<State> m_state;
    };

    // Streams the file through the hash in fixed-size chunks; hexDigest gets 128 lower-case
    // characters on Ok and is left alone otherwise. Only regular files can be opened.
    static Status hashFile(const QString &path, QString &hexDigest);
    static QString hashHex(const QByteArray &data);

    // Bytes read per step: large enough to amortise system calls, small enough for many
    // parallel checks.
    static const int kChunkSize = 1 << 20;
};
