// Defines SessionFolder: an update's private folder in the temporary path, its lock, and the sweep of abandoned ones.
#include "sessionfolder.h"

#include "updateengine.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char SessionFolder::s_lockName[] = "morvane_session.lock";

namespace {

// The lock file descriptor of the session this process works in.
int s_heldFd = -1;

QByteArray lockPath(const QString &dir)
{
    return QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(SessionFolder::s_lockName));
}

int openLock(const QString &dir)
{
    return ::open(lockPath(dir).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return ::fsync(fd) == 0;
}

QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Another installation of this player may still continue the session: its update.ini says so.
bool namedByItsRecord(const QString &dir)
{
    QFile lock(QString::fromLocal8Bit(lockPath(dir)));
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    const QString record = QFile::decodeName(lock.read(4096)).trimmed();
    if (record.isEmpty() || !QFileInfo(record).isFile())
        return false;
    const QSettings settings(record, QSettings::IniFormat);
    const QString recorded = settings.value(QStringLiteral("current/dir")).toString();
    return !recorded.isEmpty() && canonical(recorded) == canonical(dir);
}

} // namespace

QString SessionFolder::create(const QString &base, const QString &recordPath)
{
    QString prefix = base;
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    prefix += QStringLiteral("morvane_temp_");
    // Unpredictable, so nobody can make our next name first; a taken name only costs another draw.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = prefix + QString::number(QRandomGenerator::system()->generate());
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            qDebug() << "Cannot create session folder" << candidate << ::strerror(errno);
            return QString();
        }
        const int fd = openLock(candidate);
        if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // A sweep took the folder before its lock file was there; it goes, we draw again.
            ::close(fd);
            continue;
        }
        const bool filled = fd >= 0 && writeAll(fd, QFile::encodeName(recordPath));
        if (!filled) {
            // A full file system: leave nothing behind that nobody would name again.
            qDebug() << "Cannot fill session folder" << candidate << ::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            UpdateEngine::removeDirectoryContents(candidate);
            QDir().rmdir(candidate);
            return QString();
        }
        if (s_heldFd >= 0)
            ::close(s_heldFd);
        s_heldFd = fd;
        return candidate;
    }
    qDebug() << "No free session folder name in" << base;
    return QString();
}

bool SessionFolder::hold(const QString &dir)
{
    const int fd = openLock(dir);
    if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        qDebug() << "Cannot hold session folder" << dir << ::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (s_heldFd >= 0)
        ::close(s_heldFd);
    s_heldFd = fd;
    return true;
}

void SessionFolder::passHoldToNextProgram()
{
    if (s_heldFd >= 0)
        ::fcntl(s_heldFd, F_SETFD, 0);
}

bool SessionFolder::isOurs(const QString &dir)
{
    const QFileInfo info(dir);
    static const QRegularExpression pattern(QStringLiteral("^morvane_temp_\\d+$"));
    if (!pattern.match(info.fileName()).hasMatch())
        return false;
    struct stat status;
    if (::lstat(QFile::encodeName(dir).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
        return false;
    const QString parent = canonical(info.absolutePath());
    return !parent.isEmpty() && parent == canonical(QDir::tempPath());
}

QStringList SessionFolder::sweep(const QStringList &keep)
{
    QSet<QString> kept;
    for (const QString &dir : keep)
        kept.insert(canonical(dir));
    // The player's record names the session the next run continues.
    QString recorded;
    if (UpdateIniData::get(nullptr, nullptr, &recorded, nullptr))
        kept.insert(canonical(recorded));
    QStringList removed;
    const QDir temp(QDir::tempPath());
    const QStringList names = temp.entryList({QStringLiteral("morvane_temp_*")},
                                             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : names) {
        const QString dir = temp.absoluteFilePath(name);
        struct stat status;
        if (!isOurs(dir) || ::lstat(QFile::encodeName(dir).constData(), &status) != 0 || (status.st_mode & 077) != 0 ||
            kept.contains(canonical(dir)) || namedByItsRecord(dir))
            continue;
        // A holder has a shared lock; a folder just made and not yet filled gets its lock file
        // here, and its maker, finding it locked, draws another name.
        const int fd = openLock(dir);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            qDebug() << "Removing abandoned session folder" << dir;
            UpdateEngine::removeDirectoryContents(dir);
            if (temp.rmdir(name))
                removed << dir;
        }
        ::close(fd);
    }
    return removed;
}
