// Declares PartialDownload: a half-fetched plan file kept in the session folder for the next run.
#pragma once

#include <QByteArray>
#include <QString>

// The bytes live in <session>/.partial/<key>.part and what continuing them needs (URL, version,
// planned digest and size, the server's validators) in <key>.ini beside them. A later run of
// the same session adopts them only when every recorded value matches its plan; anything else
// is deleted. The data never sits at the file's own path until it is complete.
class PartialDownload
{
public:
    PartialDownload(const QString &sessionDir, const QString &fileName, const QByteArray &sha512, qint64 size);

    QString dataPath() const;
    QString recordPath() const;
    // Creates the folder; false when it cannot be made or is not a plain folder of this user.
    bool prepare() const;
    // Bytes an earlier run left for this URL and version, with the validators of the answer
    // they came from; 0 (and nothing left on disk) when there are none or they do not fit.
    qint64 adopt(const QString &url, int version, QByteArray *etag, QByteArray *lastModified) const;
    // Records what the data file now holds the start of; false when the record cannot be written.
    // Files under kSmallestRecorded bytes get no record: writing one is synced to disk on the main
    // thread, which costs more than fetching such a file again, and thousands of small files
    // would pay it each.
    static constexpr qint64 kSmallestRecorded = 256 * 1024;
    bool save(const QString &url, int version, const QByteArray &etag, const QByteArray &lastModified) const;
    // Forgets the record (the data has been moved to its place or is gone).
    void dropRecord() const;
    void discard() const;

private:
    QByteArray check(const QString &url, int version, const QByteArray &etag, const QByteArray &lastModified) const;

    QString m_folder;
    QString m_key;
    QByteArray m_sha512;
    qint64 m_size;
};
