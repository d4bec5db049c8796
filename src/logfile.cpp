// Defines LogFile, the process's optional log, and the Qt message handler that writes into it.
#include "logfile.h"

#include "configuration.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

bool updateLogEnabled = false;
LogFile *LogFile::s_current = nullptr;

LogFile::LogFile()
{
    // Logging is opt-in: only a marker file in the temporary path turns it on.
    updateLogEnabled = QFileInfo::exists(QDir::tempPath() + QStringLiteral("/mv3_update_log"));
    if (updateLogEnabled)
        open();
    s_current = this;
}

LogFile::~LogFile()
{
    if (s_current == this)
        s_current = nullptr;
    close();
    delete file;
}

namespace {

// Said once on standard error: with the marker set, a silent missing log hides why.
void reportNoLog(const QString &why)
{
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    std::fprintf(stderr, "update: logging is off: %s\n", qPrintable(why));
}

// Never reuses or follows an existing entry: a start in the same second as another, or a planted
// name, gets the next free suffix.
int createLogFile(int dirFd, const QString &stem)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name =
            stem + (attempt ? QLatin1Char('_') + QString::number(attempt + 1) : QString()) + QStringLiteral(".log");
        const int fd = ::openat(dirFd, QFile::encodeName(name).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

QString LogFile::timeStamp()
{
    // Not QDateTime: its conversion has the C library reload the time zone, a stat of
    // /etc/localtime three times per line (87,000 in an update of 2,000 files); localtime_r
    // loads it once.
    struct timespec now;
    struct tm local;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || !::localtime_r(&now.tv_sec, &local))
        return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz"));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, long(now.tv_nsec / 1000000));
    return QString::fromLatin1(text);
}

void LogFile::open()
{
    // The folder lies in the shared temporary directory: anyone may have made it first, or planted
    // a link there. When it is not ours, this user's own name is used.
    const QString shared = QDir::toNativeSeparators(QDir::tempPath() + QDir::separator() +
                                                    QStringLiteral("morvane_update_log") + QDir::separator());
    // Without the trailing separator, or the kernel would resolve a link of that name.
    QString dir = shared.chopped(1);
    int dirFd = Configuration::openPrivateDirectory(dir);
    if (dirFd < 0) {
        dir += QLatin1Char('_') + QString::number(::geteuid());
        dirFd = Configuration::openPrivateDirectory(dir);
    }
    if (dirFd < 0) {
        reportNoLog(QStringLiteral("neither %1 nor %2 is a private folder of this user").arg(shared.chopped(1), dir));
        return;
    }
    QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    const int fd = createLogFile(dirFd, QStringLiteral("update__") + stamp);
    ::close(dirFd);
    if (fd < 0) {
        reportNoLog(
            QStringLiteral("cannot create a log file in %1: %2").arg(dir, QString::fromLocal8Bit(::strerror(errno))));
        return;
    }
    file = new QFile;
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        reportNoLog(QStringLiteral("cannot write to a log file in %1").arg(dir));
        return;
    }
    stream.setDevice(file);
}

void LogFile::write(const QString &line)
{
    QMutexLocker lock(&m_mutex);
    // An unopened device would warn, and the warning would come back here.
    if (!file || !file->isOpen())
        return;
    // The stream encodes with the locale's codec, the local 8-bit encoding.
    stream << line << '\n';
    stream.flush();
}

void LogFile::close()
{
    QMutexLocker lock(&m_mutex);
    if (file && file->isOpen()) {
        stream.flush();
        file->close();
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (!updateLogEnabled || !LogFile::s_current)
        return;
    const char *level = "Debug";
    switch (type) {
    case QtDebugMsg: level = "Debug"; break;
    case QtWarningMsg: level = "Warning"; break;
    case QtCriticalMsg: level = "Critical"; break;
    case QtFatalMsg: level = "Fatal"; break;
    case QtInfoMsg: level = "Info"; break;
    }
    LogFile::s_current->write(LogFile::timeStamp() + QStringLiteral("\t|\t") + QLatin1String(level) +
                              QStringLiteral("\t|\t") + message);
    if (type == QtFatalMsg)
        std::abort();
}
