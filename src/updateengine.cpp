// Defines UpdateEngine, which runs one update session: proxy, session record, main task, cleanup.
#include "updateengine.h"

#include "configuration.h"
#include "crypto.h"
#include "maintaskspecification.h"
#include "sessionfolder.h"
#include "updatehistory.h"
#include "updateinidata.h"
#include "testhooks.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>

namespace {

// Broken call order is a programming error: stop with the expected state in the message.
#define ENGINE_EXPECT_STATE(condition)                                                                                 \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            qFatal("ASSERT: \"%s\" in %s", #condition, Q_FUNC_INFO);                                                   \
    } while (false)

} // namespace

// Settings are read before applyProxy, which depends on m_config->m_proxy. Configuration messages
// are forwarded as this engine's own message signal.
UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent), m_config(config), m_timer(new QTimer(this)), m_networkManager(new QNetworkAccessManager(this))
{
    connect(m_config, &Configuration::message, this, &UpdateEngine::message);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_config->readUpdateSettings();
    applyProxy();
}

void UpdateEngine::applyProxy()
{
    const QString &setting = m_config->m_proxy;
    if (setting.isEmpty()) {
        m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QUrl url(setting, QUrl::TolerantMode);
    // A URL without a host ("proxy:8080" reads as scheme and path) cannot name a proxy either.
    if (url.isValid() && !url.host().isEmpty()) {
        m_networkManager->setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), quint16(url.port(3128))));
        return;
    }
    // An unusable setting falls back to no proxy and sets m_proxyInvalid, which makes initialize()
    // return false at once.
    m_proxyInvalid = true;
    m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Queued: the window connects to this engine only after constructing it.
    const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(setting);
    QMetaObject::invokeMethod(
        this, [this, text]() { emit fatalError(text); }, Qt::QueuedConnection);
}

// initialize() must be called in PRE_INIT, and it reaches POST_INIT only after crypto
// registration, the session choice, initalizeStart and the update.ini write all succeed. A
// recorded session is continued only when its version equals the configured one and its directory
// is private. In every other case the record is dropped and sessionDir is left empty, so
// initalizeStart begins a new session.
bool UpdateEngine::initialize()
{
    ENGINE_EXPECT_STATE(m_State == PRE_INIT);
    if (m_proxyInvalid)
        return false;

    try {
        registerCrypto();
    } catch (const crypt_exception &e) {
        // A crypto registration failure is reported as fatal and leaves the state at PRE_INIT.
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }

    // Seeded for the tasks that still draw from qrand().
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(uint(QDateTime::currentSecsSinceEpoch()));
    QT_WARNING_POP

    int sessionVersion = 0;
    QString sessionDir;
    QString sessionMv3dir;
    if (UpdateIniData::get(&sessionVersion, nullptr, &sessionDir, &sessionMv3dir)) {
        qDebug() << "Current version =" << sessionVersion << "/ new version =" << m_config->m_version;
        if (sessionVersion == m_config->m_version && !Configuration::isPrivateDirectory(sessionDir)) {
            // Another user could have made or changed it, and the next updater starts from it.
            qDebug() << "Recorded session directory is not private, starting a fresh session:" << sessionDir;
            sessionDir.clear();
            sessionMv3dir.clear();
            UpdateIniData::removeRecord();
        } else if (sessionVersion == m_config->m_version) {
            qDebug() << "Continuing previous session";
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(sessionVersion));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(
                QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(sessionVersion).arg(sessionDir));
            bool parentFound = false;
            const bool removed = removeSessionDirectory(sessionDir, &parentFound);
            // The result is reported only when parentFound was set, meaning the folder was refused
            // as not ours or its parent exists. A session whose parent directory is gone is
            // dropped without a message.
            if (parentFound)
                emit message(removed ? QStringLiteral("Ok") : QStringLiteral("Failed to remove directory"));
            sessionDir.clear();
            sessionMv3dir.clear();
            UpdateIniData::removeRecord();
        }
    }

    if (!m_config->initalizeStart(sessionDir, sessionMv3dir))
        return false;
    // This flag lets a later failure remove only a folder this run created, never one continued
    // from an earlier session.
    m_createdSessionDir = sessionDir.isEmpty();

    qDebug() << "initialize"
             << "modifying update.ini" << m_config->m_clientUpdate;
    if (!UpdateIniData::modify(m_config->m_version, m_config->m_tempDir, m_config->m_installDir,
                               m_config->m_clientType)) {
        qDebug() << "Failed to write to update.ini";
        // A folder this run created is removed here unless update.ini already names it.
        discardCreatedSession();
        emit error(QStringLiteral(
            "Failed to write update.ini. The updater does not seem to have the required write permissions."));
        return false;
    }
    m_State = POST_INIT;
    // Killed updates leave their folders behind, and nothing names them any more.
    SessionFolder::sweep({m_config->m_tempDir});
    return true;
}

// The directory is emptied and removed only when SessionFolder::isOurs accepts it. parentFound is
// set both for a refused folder and for one whose parent exists. The return value is true only
// when the final rmdir succeeds.
bool UpdateEngine::removeSessionDirectory(const QString &dir, bool *parentFound)
{
    // update.ini is a plain file anyone may edit or copy: only one of our own folders is emptied.
    if (!SessionFolder::isOurs(dir)) {
        qDebug() << "Not a session directory, left alone:" << dir;
        if (parentFound)
            *parentFound = true;
        return false;
    }
    removeDirectoryContents(dir);
    const QFileInfo info(dir);
    QDir parent(info.absolutePath());
    if (!parent.exists())
        return false;
    if (parentFound)
        *parentFound = true;
    return parent.rmdir(info.fileName());
}

// startUpdate() requires POST_INIT. All signals are connected before execute(), so anything the
// task emits from within execute() already reaches the engine.
bool UpdateEngine::startUpdate()
{
    ENGINE_EXPECT_STATE(m_State == POST_INIT);
    qDebug() << "Starting update";
    m_mainTask = new MainTaskSpecification(m_networkManager, m_config, this, 1.0);
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    // The one-second timer drives onTimer, which polls the main task's download status.
    m_timer->start(1000);
    m_mainTask->execute();
    return true;
}

bool UpdateEngine::isSessionActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::onTimer()
{
    // A tick that arrives after the state has left RUNNING, or after the task was released, is
    // ignored.
    if (m_State != RUNNING || !m_mainTask)
        return;
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    m_mainTask->getDownloadStatus(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::cancelUpdate()
{
    // Only a running task is asked to cancel. The engine changes state only later, when the task
    // emits canceled and onTaskCanceled runs.
    if (m_State == RUNNING && m_mainTask)
        m_mainTask->cancel();
}

void UpdateEngine::onTaskFinished()
{
    // The order here is: stop the timer, clean up the session, record the installed version, set
    // FINISHED, then notify listeners. The task is released with deleteLater, so it survives this
    // slot even when the signal came from it.
    m_timer->stop();
    cleanup();
    // Only the first phase runs from the installation and knows the player's channel for sure;
    // it has built that version's updater, and the second phase follows it.
    if (Configuration::s_requireChannelStatement && m_config->m_clientUpdate == 0 &&
        !UpdateHistory::recordInstalled(Configuration::channelName(m_config->m_channel), quint32(m_config->m_version)))
        qDebug() << "Could not record the installed version in" << UpdateHistory::path();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    releaseMainTask();
    // The zero values reset any download display to idle.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_State = CANCELED;
    // "User aborted update" is shown only when the task's own state is Canceled.
    if (m_mainTask && m_mainTask->state == TaskSpecification::Canceled)
        emit message(QStringLiteral("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

// This returns a canceled engine to PRE_INIT so initialize() can run again. Disconnecting first
// keeps late signals from the old task away from the engine.
void UpdateEngine::resetAfterCancel()
{
    ENGINE_EXPECT_STATE(m_State == CANCELED);
    m_State = PRE_INIT;
    if (m_mainTask)
        disconnect(m_mainTask, nullptr, this, nullptr);
    releaseMainTask();
}

void UpdateEngine::releaseMainTask()
{
    // deleteLater is used rather than delete because these callers can be running inside a signal
    // emitted by the task itself.
    if (m_mainTask) {
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
}

// In the second phase (m_clientUpdate nonzero), the session folder is removed along with the
// current update.ini record and the first phase's record in the install directory; the latter is
// matched against dir. In the first phase nothing is removed.
void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    TestHooks::step("cleanup");
    if (m_config->m_clientUpdate) {
        qDebug() << "Removing temporary files";
        emit message(QStringLiteral("Remove temporary files..."));
        QString dir;
        if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
            removeSessionDirectory(dir);
            UpdateIniData::removeRecord();
            // The first phase left its record in place until now (below).
            UpdateIniData::removeRecordOf(QDir(m_config->m_installDir).absoluteFilePath(QStringLiteral("update.ini")),
                                          dir);
        }
        TestHooks::step("temporary files removed");
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        // The record stays until the second phase ends: should that phase be killed, the next
        // start continues its session folder, with the files and partial downloads in it,
        // instead of beginning a new one.
        qDebug() << "Session record kept for the second phase" << UpdateIniData::updateIniPath();
        emit message(QStringLiteral("Session kept for the second phase"));
    }
}

// The folder is removed only if this run created it and update.ini does not currently record that
// same folder. The flag is then cleared, so a repeated call does nothing.
void UpdateEngine::discardCreatedSession()
{
    if (!m_createdSessionDir)
        return;
    QString recorded;
    if (UpdateIniData::get(nullptr, nullptr, &recorded, nullptr) && recorded == m_config->m_tempDir)
        return;
    qDebug() << "Removing unused session directory" << m_config->m_tempDir;
    removeSessionDirectory(m_config->m_tempDir);
    m_createdSessionDir = false;
}

// The record for this run's own folder is removed first, so discardCreatedSession no longer finds
// that folder recorded and removes it as well.
void UpdateEngine::discardSessionAfterFailedHandOver()
{
    if (m_createdSessionDir)
        UpdateIniData::removeRecordOf(UpdateIniData::updateIniPath(), m_config->m_tempDir);
    discardCreatedSession();
}

// Each listed name with the "_old_" prefix (for example "_old_update") is removed from dir. Absent
// files are skipped, and removal errors are ignored.
void UpdateEngine::removeOldFiles(const QString &dir)
{
    static const char *const names[] = {
        "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
        "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
        "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
        "libsqlite.so"};
    const QDir base(dir);
    for (const char *name : names) {
        const QString path = base.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove old file:" << path;
            QFile::remove(path);
        }
    }
}

// The listed names are removed from dir as they stand, without a prefix, in the same way as in
// removeOldFiles.
void UpdateEngine::removeQt4Files(const QString &dir)
{
    static const char *const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};
    const QDir base(dir);
    for (const char *name : names) {
        const QString path = base.absoluteFilePath(QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

// Files are removed first; then each subdirectory is emptied recursively and removed. Hidden and
// system entries are included. Symbolic links are filtered out of both listings, so they are
// neither followed nor deleted, and a directory that still holds one fails its rmdir.
void UpdateEngine::removeDirectoryContents(const QString &path)
{
    QDir dir(path);
    const QDir::Filters common = QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QString &name : dir.entryList(QDir::Files | common))
        dir.remove(name);
    for (const QString &name : dir.entryList(QDir::Dirs | common)) {
        removeDirectoryContents(dir.absoluteFilePath(name));
        dir.rmdir(name);
    }
}
