// Defines Configuration, the start parameters of one updater run.
#include "configuration.h"

#include "sessionfolder.h"
#include "updatehistory.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString Configuration::s_updateImageUrl = Configuration::defaultUpdateImageUrl();
// Build-time default. When true, on_updateAvailable also asks UpdateHistory whether the offered
// version may be installed.
bool Configuration::s_requireChannelStatement = MV3_CHANNEL_STATEMENT;

Configuration::Configuration(QObject *parent) : QObject(parent) {}

QString Configuration::defaultClientType(int clientUpdate)
{
    // A clientUpdate of 1 gives "client_linux_amd64", and 0 gives "update_linux_amd64".
    return QString::fromLatin1(clientUpdate ? "client" : "update") + QStringLiteral("_linux_amd64");
}

QString Configuration::defaultUpdateImageUrl()
{
#ifdef MV3_TEST_HOOKS
    // Tests serve on a port the system picked; builds without test hooks never read this.
    const QString testUrl = qEnvironmentVariable("MV3_TEST_UPDATE_IMAGE_URL");
    if (!testUrl.isEmpty())
        return testUrl;
#endif
    return QStringLiteral(MV3_UPDATE_IMAGE_URL);
}

QString Configuration::channelName(int channel)
{
    switch (channel) {
    case STABLE: return QStringLiteral("stable");
    case BETA: return QStringLiteral("beta");
    case ALPHA: return QStringLiteral("alpha");
    }
    // Any value other than the three channels gives an empty name.
    return QString();
}

QString Configuration::configDir()
{
    // MV3_CONFIG_DIR overrides the home default, and a separator is appended so file names can be
    // concatenated directly; "/tmp/cfg" becomes "/tmp/cfg/".
    QString dir = qEnvironmentVariable("MV3_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.mv3client/");
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    const int n = arguments.size();
    qDebug() << "parseCommandLineOptions" << arguments;

    // m_clientUpdate is fixed before getUpdateChannel runs. An invalid alphaRevno then stops
    // everything before any further argument is read.
    m_clientUpdate = (n >= 2 && arguments.at(1) == QLatin1String("--clientupdate")) ? 1 : 0;
    getUpdateChannel();
    if (!m_invalidAlphaRevno.isEmpty()) {
        emit fatalError(QObject::tr("Invalid version nr (%1)").arg(m_invalidAlphaRevno));
        return false;
    }

    // Accepted forms are "--clientupdate" or "--nouser" followed optionally by type, version and
    // version string, or "type version" alone; anything else uses the defaults. A "#" in the
    // fourth place leaves the version string unset.
    if (n >= 2 &&
        (arguments.at(1) == QLatin1String("--clientupdate") || arguments.at(1) == QLatin1String("--nouser"))) {
        qDebug() << "CLIENTUPDATE" << (m_clientUpdate != 0);
        if (n >= 4) {
            m_clientType = arguments.at(2);
            // takeVersion keeps a nonzero version already read from alphaRevno, so in that case
            // the command-line version is not used.
            if (!takeVersion(arguments.at(3), QObject::tr("Invalid version nr (%1)")))
                return false;
        }
        if (n >= 5 && arguments.at(4) != QLatin1String("#"))
            m_versionString = arguments.at(4);
        // A version query starts only when no version is known yet. Its answer arrives later
        // through on_updateAvailable or on_updateRefused.
        getDefaultParameters();
    } else if (n == 3 && !arguments.at(1).startsWith(QLatin1Char('-'))) {
        m_clientType = arguments.at(1);
        if (!takeVersion(arguments.at(2), QObject::tr("Invalid version nr (%1)")))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // Ready at once only when a version is known. Otherwise readiness follows the query, through
    // ready().
    if (m_version != 0)
        m_ready = true;
    return true;
}

bool Configuration::takeVersion(const QString &text, const QString &errorTemplate)
{
    // The first nonzero version wins; later calls succeed without reading their text.
    if (m_version != 0)
        return true;
    bool ok = false;
    // "1234" gives 1234, while "12a", "0" and "-3" fail with the text filled into the template.
    const int version = text.toInt(&ok, 10);
    // 0 stands for "not yet known" and no release has a negative number: neither may start an update.
    if (!ok || version <= 0) {
        emit fatalError(errorTemplate.arg(text));
        return false;
    }
    m_version = version;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString iniPath = configDir() + QStringLiteral("update.ini");
    // The config directory is tried first, then the application's directory, and the first file
    // that exists decides.
    bool exists = QFileInfo::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << exists;
    if (exists) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
        exists = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << exists;
        if (exists)
            qDebug() << "Found INSTALL/update.ini";
    }

    // Cleared on each call, so an invalid value from an earlier read does not linger.
    m_invalidAlphaRevno.clear();
    if (!exists) {
        m_channel = STABLE;
        m_version = 0;
        s_updateImageUrl = defaultUpdateImageUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << s_updateImageUrl;
        return;
    }

    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha"), QString()).toString();
    // Either spelling of the key set to true selects beta, but a non-empty alpha URL outranks
    // both.
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    if (!alpha.isEmpty()) {
        m_channel = ALPHA;
        // 0 or no value asks the version server; anything else must be a version like any other.
        const QString revno = settings.value(QStringLiteral("alphaRevno")).toString().trimmed();
        bool ok = true;
        // "" or "0" gives 0, which asks the server, and "512" gives 512. "-1" or "abc" also gives
        // 0 but records the text, which parseCommandLineOptions reports as fatal.
        const int version = revno.isEmpty() ? 0 : revno.toInt(&ok, 10);
        m_version = ok && version >= 0 ? version : 0;
        m_invalidAlphaRevno = ok && version >= 0 ? QString() : revno;
        // Made to end in a slash so later paths can be appended directly.
        s_updateImageUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
        qDebug() << "Alpha channel detected, URL =" << s_updateImageUrl;
    } else {
        m_channel = beta ? BETA : STABLE;
        m_version = 0;
        s_updateImageUrl = defaultUpdateImageUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_updateImageUrl;
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    if (m_clientType.isEmpty())
        m_clientType = defaultClientType(m_clientUpdate);
    qDebug() << "clientType" << m_clientType;
    // A version taken from the command line or from alphaRevno skips the server query.
    if (m_version == 0) {
        UpdateChecker *checker = new UpdateChecker(this);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        connect(checker, &UpdateChecker::update_refused, this, &Configuration::on_updateRefused);
        checker->start();
    }
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty map means the query itself failed. A map that lacks this channel is reported
    // instead as "no version".
    if (versions.isEmpty()) {
        qWarning() << "Failed to query latest client version from update server";
        // The window tells the user and ends the program; this layer has no widgets.
        emit versionQueryFailed();
        return;
    }

    // The pair holds the version number as text first and the version string second.
    const QPair<QString, QString> entry = versions.value(channelName(m_channel));
    qDebug() << "Received version from remote server:" << entry;
    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    // A failed parse has already emitted fatalError with the server's text.
    if (!takeVersion(entry.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    quint32 highest = 0;
    // With channel statements required, the offered version must be one the install history allows
    // for this channel. highest receives the version it is compared with, for the message.
    if (s_requireChannelStatement && !UpdateHistory::mayInstall(channelName(m_channel), quint32(m_version), &highest)) {
        qDebug() << "Refusing downgrade to" << m_version << "below" << highest;
        emit fatalError(QObject::tr("The update server offers version %1 on the %2 channel, below version %3 "
                                    "installed before. Refusing to downgrade; to install it anyway, name the "
                                    "version on the command line.")
                            .arg(m_version)
                            .arg(channelName(m_channel))
                            .arg(highest));
        return;
    }
    // The version string and readiness are set only after every check passed, so a refused answer
    // leaves m_ready false.
    m_versionString = entry.second;
    m_ready = true;
    emit ready();
}

void Configuration::on_updateRefused(QString reason)
{
    qDebug() << "on_updateRefused" << reason;
    emit fatalError(reason);
}

bool Configuration::createTempDir()
{
    const QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QObject::tr("Unable to get temp directory."));
        return false;
    }
    // An empty result means no folder was made, which ends the start with a fatal error.
    const QString dir = SessionFolder::create(base, UpdateIniData::updateIniPath());
    if (dir.isEmpty()) {
        qDebug() << "*Error* Unable to create temp directory";
        emit fatalError(QObject::tr("Unable to create temp directory."));
        return false;
    }
    m_tempDir = dir;
    return true;
}

bool Configuration::isPrivateDirectory(const QString &path)
{
    struct stat status;
    // lstat judges a symbolic link itself, so a link fails the directory test. Only a directory
    // owned by the effective user with no group or other bits passes: 0700 passes, 0750 fails.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

int Configuration::openPrivateDirectory(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // An existing path is accepted here and judged after opening; any other mkdir error fails.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    // A symbolic link or non-directory as the last component is refused at open, and the checks
    // below use the open descriptor, so they apply to what was actually opened.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A directory readable or searchable by others, such as 0755, is tightened to 0700. One
    // writable by group or others, such as 0775, is refused.
    struct stat status;
    // Something others could put entries into stays theirs as much as ours.
    const bool usable = ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 022) == 0 &&
                        ((status.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    if (!usable) {
        ::close(fd);
        return -1;
    }
    // The caller owns the returned descriptor and must close it.
    return fd;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given directory is reused and held; an empty one makes createTempDir build a fresh session
    // folder.
    if (!tempDir.isEmpty()) {
        m_tempDir = tempDir;
        // Held while we work in it, so no other updater's sweep takes it.
        SessionFolder::hold(m_tempDir);
    } else if (!createTempDir())
        return false;
    // An empty installDir defaults to the application's directory.
    m_installDir = !installDir.isEmpty() ? installDir : QCoreApplication::applicationDirPath();
    return true;
}

void Configuration::readUpdateSettings()
{
    // Read only from the application's directory, whereas getUpdateChannel prefers the config
    // directory.
    QSettings settings(QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini"), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy"), QString()).toString();
    // streams below 1, including a non-numeric value that converts to 0, fall back to 6. maxrate
    // that is missing, non-numeric or negative becomes 0.
    m_streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_streams < 1)
        m_streams = 6;
    bool rateOk = false;
    m_maxRate = settings.value(QStringLiteral("maxrate"), 0).toInt(&rateOk);
    if (!rateOk || m_maxRate < 0)
        m_maxRate = 0;
}
