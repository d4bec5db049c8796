// Defines PartialDownload: a half-fetched plan file kept in the session folder for the next run.
#include "partialdownload.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// All keys of a record file are stored under this one group, for example "partial/url".
const char kGroup[] = "partial";

// Only plain entries of this user are trusted: a link could point the writes elsewhere, and
// another user's record could point this user's updater at anything.
bool isOwn(const QString &path, bool folder)
{
    // lstat does not follow links, so a symbolic link fails both the folder and the file test.
    // Ownership is compared with the effective user id.
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    const bool kind = folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    return kind && status.st_uid == ::geteuid();
}

// A dangling link counts as existing here, because lstat looks at the entry itself.
bool exists(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace

// The key is the hex SHA-1 of the file name, so any name, even one with slashes, maps to a flat
// 40-character name inside ".partial". The digest is lowercased so that it compares equal to the
// recorded value.
PartialDownload::PartialDownload(const QString &sessionDir, const QString &fileName, const QByteArray &sha512,
                                 qint64 size)
    : m_folder(sessionDir + QStringLiteral("/.partial")),
      m_key(QString::fromLatin1(QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Sha1).toHex())),
      m_sha512(sha512.toLower()), m_size(size)
{
}

QString PartialDownload::dataPath() const
{
    return m_folder + QLatin1Char('/') + m_key + QStringLiteral(".part");
}

QString PartialDownload::recordPath() const
{
    return m_folder + QLatin1Char('/') + m_key + QStringLiteral(".ini");
}

bool PartialDownload::prepare() const
{
    // mkpath runs only when nothing is at the path. A link or file already there is left in place,
    // and isOwn then rejects it.
    if (!exists(m_folder) && !QDir().mkpath(m_folder))
        return false;
    if (isOwn(m_folder, true))
        return true;
    qDebug() << "Partial download folder is not a plain folder of this user:" << m_folder;
    return false;
}

QByteArray PartialDownload::check(const QString &url, int version, const QByteArray &etag,
                                  const QByteArray &lastModified) const
{
    // The stamp covers every recorded field, joined by newlines. Changing any one of them in the
    // record without recomputing the stamp makes adopt refuse it.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(url.toUtf8() + '\n' + QByteArray::number(version) + '\n' + m_sha512 + '\n' +
                 QByteArray::number(m_size) + '\n' + etag + '\n' + lastModified);
    return hash.result().toHex();
}

qint64 PartialDownload::adopt(const QString &url, int version, QByteArray *etag, QByteArray *lastModified) const
{
    const QString data = dataPath();
    const QString record = recordPath();
    // With neither file present there is nothing to resume. The result is 0, with no log and
    // nothing deleted.
    if (!exists(data) && !exists(record))
        return 0;
    QString refusal;
    qint64 kept = 0;
    // A lone data file or a lone record is refused, and both are deleted below.
    if (!exists(record) || !exists(data)) {
        refusal = QStringLiteral("data or record missing");
    } else if (!isOwn(data, false) || !isOwn(record, false)) {
        refusal = QStringLiteral("not plain files of this user");
    } else {
        const QSettings settings(record, QSettings::IniFormat);
        const QString group = QLatin1String(kGroup) + QLatin1Char('/');
        const QByteArray recordedEtag = settings.value(group + QStringLiteral("etag")).toByteArray();
        const QByteArray recordedModified = settings.value(group + QStringLiteral("lastModified")).toByteArray();
        // The size is read before the checks so that the size refusal can name it. A file equal to
        // m_size is accepted.
        kept = QFileInfo(data).size();
        if (settings.value(group + QStringLiteral("url")).toString() != url ||
            settings.value(group + QStringLiteral("version")).toString() != QString::number(version))
            refusal = QStringLiteral("recorded for another URL or version");
        else if (settings.value(group + QStringLiteral("sha512")).toByteArray() != m_sha512 ||
                 settings.value(group + QStringLiteral("size")).toString() != QString::number(m_size))
            refusal = QStringLiteral("recorded for another digest or size");
        else if (settings.value(group + QStringLiteral("check")).toByteArray() !=
                 check(url, version, recordedEtag, recordedModified))
            refusal = QStringLiteral("record edited");
        else if (m_size >= 0 && kept > m_size)
            refusal = QStringLiteral("%1 bytes, more than the planned %2").arg(kept).arg(m_size);
        *etag = recordedEtag;
        *lastModified = recordedModified;
    }
    if (!refusal.isEmpty()) {
        qDebug() << "Partial download deleted:" << data << refusal;
        // Both files go, so the next fetch starts from byte 0 with no validators.
        discard();
        etag->clear();
        lastModified->clear();
        return 0;
    }
    qDebug() << "Partial download adopted:" << data << kept << "bytes";
    return kept;
}

bool PartialDownload::save(const QString &url, int version, const QByteArray &etag,
                           const QByteArray &lastModified) const
{
    // Files of known size below kSmallestRecorded get no record. Their data file then has no
    // record, so the next adopt deletes it.
    if (m_size >= 0 && m_size < kSmallestRecorded)
        return true;
    const QString record = recordPath();
    // A record that is a link or belongs to another user is removed first, so QSettings creates a
    // fresh file of this user instead of writing through it.
    if (exists(record) && !isOwn(record, false))
        QFile::remove(record);
    QSettings settings(record, QSettings::IniFormat);
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("url"), url);
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("sha512"), m_sha512);
    settings.setValue(QStringLiteral("size"), m_size);
    settings.setValue(QStringLiteral("etag"), etag);
    settings.setValue(QStringLiteral("lastModified"), lastModified);
    settings.setValue(QStringLiteral("check"), check(url, version, etag, lastModified));
    settings.endGroup();
    // sync forces the write now, so status() also reports errors that happen while writing.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void PartialDownload::dropRecord() const
{
    // The data file stays for now. Without its record, the next adopt deletes it as incomplete.
    QFile::remove(recordPath());
}

void PartialDownload::discard() const
{
    QFile::remove(dataPath());
    QFile::remove(recordPath());
}
