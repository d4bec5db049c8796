// Defines SlowFileOpSpecification: staged writes, keeping an overwritten target, journalling.
#include "slowfileopspecification.h"

#include "rollback.h"
#include "slowfileopfunc.h"
#include "testhooks.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// A name beside target that nothing uses yet, links included.
QString freeNameBeside(const QString &target, const QString &suffix)
{
    const QString base = target + suffix;
    QString candidate = base;
    for (int i = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++i)
        candidate = base + QLatin1Char('_') + QString::number(i);
    return candidate;
}

bool existsOrIsLink(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

SlowFileOpSpecification::SlowFileOpSpecification(RollbackDataList *journal, const QString &source,
                                                 const QString &target, const QString &failureMessage, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(journal, source, QString(), target, failureMessage, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(RollbackDataList *journal, const QString &source,
                                                 const QString &auxiliary, const QString &target,
                                                 const QString &failureMessage, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Journal(journal), m_Source(source), m_Auxiliary(auxiliary),
      m_Target(target), m_FailureMessage(failureMessage)
{
}

bool SlowFileOpSpecification::overwritesTarget() const
{
    return true;
}

QString SlowFileOpSpecification::savedCopyPath(const QString &target)
{
    // Same directory, so keeping and restoring are links and renames on one file system.
    return freeNameBeside(target, QStringLiteral(".mv3_previous"));
}

QString SlowFileOpSpecification::stagingPath(const QString &target)
{
    return freeNameBeside(target, QStringLiteral(".mv3_new"));
}

bool SlowFileOpSpecification::isLeftoverName(const QString &fileName, QString *base)
{
    // The staged name may carry the engine's own suffix for a file still being written.
    static const QRegularExpression ours(
        QStringLiteral("^(.+)\\.mv3_(new|previous)(_\\d+)?(\\.part-[0-9a-f]+-\\d+)?$"));
    const QRegularExpressionMatch match = ours.match(fileName);
    if (!match.hasMatch())
        return false;
    *base = match.captured(1);
    return true;
}

bool SlowFileOpSpecification::keepPreviousContent()
{
    m_SavedCopy = savedCopyPath(m_Target);
    // A second hard link costs neither time nor space and leaves the target in place.
    if (::link(QFile::encodeName(m_Target).constData(), QFile::encodeName(m_SavedCopy).constData()) == 0)
        return true;
    const int linkError = errno;
    // File systems without hard links get a real copy; a directory cannot be kept this way and is
    // not something a file operation may replace.
    if (QFileInfo(m_Target).isFile() && QFile::copy(m_Target, m_SavedCopy))
        return true;
    qDebug() << "Could not keep the previous content of" << m_Target << "errno" << linkError;
    m_SavedCopy.clear();
    return false;
}

void SlowFileOpSpecification::execute()
{
    m_Staging.clear();
    m_SavedCopy.clear();
    m_ResultDigest.clear();
    m_Waiting = false;
    const bool existed = existsOrIsLink(m_Target);
    m_OwnsTarget = !existed;
    if (!m_Journal || (existed && !overwritesTarget())) {
        // Written in place: nothing to undo, or an operation that refuses the existing target.
        ASyncTaskSpecification::execute();
        return;
    }
    if (existed && !keepPreviousContent()) {
        state = Running;
        emit message(m_FailureMessage);
        setFailed();
        return;
    }
    TestHooks::step("previous content kept");
    m_Staging = stagingPath(m_Target);
    const QString target = m_Target;
    m_Target = m_Staging;
    ASyncTaskSpecification::execute();
    m_Target = target;
}

void SlowFileOpSpecification::connectFunc(ASyncFunc *func)
{
    // Only a staged name may go unsynced: the caller flushes it before the target takes it.
    auto *fileFunc = qobject_cast<SlowFileOpFunc *>(func);
    if (fileFunc && m_DeferMove && !m_Staging.isEmpty())
        fileFunc->setDurability(mvpatch::Durability::kCallerSyncs);
    if (fileFunc && m_HashResult) {
        fileFunc->setHashResult(true);
        // Queued from the same thread as the result, so it arrives before runDone().
        connect(
            fileFunc, &SlowFileOpFunc::resultDigest, this, [this](const QString &digest) { m_ResultDigest = digest; },
            Qt::QueuedConnection);
    }
    ASyncTaskSpecification::connectFunc(func);
}

QString SlowFileOpSpecification::resultPath() const
{
    return m_Waiting ? m_Staging : m_Target;
}

bool SlowFileOpSpecification::takeStaged(StagedFile *staged)
{
    if (!m_Waiting)
        return false;
    *staged = StagedFile{m_Staging, m_Target, m_SavedCopy, m_FailureMessage};
    m_Waiting = false;
    return true;
}

void SlowFileOpSpecification::discardStaged()
{
    StagedFile staged;
    if (takeStaged(&staged))
        staged.discard();
}

void SlowFileOpSpecification::fail()
{
    if (!m_Staging.isEmpty()) {
        // The target itself was never touched; only our own two names go.
        StagedFile{m_Staging, m_Target, m_SavedCopy, QString()}.discard();
    } else if (m_OwnsTarget && QFileInfo(m_Target).isFile()) {
        // A half-written target would otherwise stay behind as a corrupt file.
        QFile::remove(m_Target);
    }
    emit message(m_FailureMessage);
}

void SlowFileOpSpecification::runDone(bool res)
{
    if (state != Running)
        return;
    TestHooks::step("staged");
    if (res && m_FinalPermissions)
        QFile::setPermissions(m_Staging.isEmpty() ? m_Target : m_Staging, m_FinalPermissions);
    if (res && m_DeferMove && !m_Staging.isEmpty()) {
        m_Waiting = true;
        ASyncTaskSpecification::runDone(true);
        return;
    }
    if (res && !m_Staging.isEmpty() &&
        std::rename(QFile::encodeName(m_Staging).constData(), QFile::encodeName(m_Target).constData()) != 0) {
        qDebug() << "Could not move" << m_Staging << "to" << m_Target << "errno" << errno;
        res = false;
    }
    TestHooks::step("moved into place");
    if (res && m_Journal)
        StagedFile{m_Staging, m_Target, m_SavedCopy, QString()}.journalMove(m_Journal);
    if (!res) {
        m_ResultDigest.clear();
        fail();
    }
    ASyncTaskSpecification::runDone(res);
}
