// Defines UpdateChecker, which asks the version server for the current version of every channel.
#include "updatechecker.h"

#include "channelstatement.h"
#include "configuration.h"
#include "httpdownloader.h"
#include "updatehistory.h"
#include "updateserverclient.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent) {}

// The requirement is copied at start, so this query waits for the same parts even if the
// configuration changes later. Both fetches run at once and may complete in either order.
// answerIfComplete waits for whichever part is still missing.
void UpdateChecker::start()
{
    const std::string url = versionServerUrl();
    const QString answerUrl = QString::fromUtf8(url.data(), int(url.size()));
    m_statementRequired = Configuration::s_requireChannelStatement;
    fetch(answerUrl, ChannelStatement::kMaxAnswerSize, &UpdateChecker::on_updateCheckAvailable);
    if (m_statementRequired)
        fetch(answerUrl + statementSuffix(), ChannelStatement::kMaxSize, &UpdateChecker::on_statementAvailable);
}

// Each call creates its own downloader, and the slot passed in decides whether its bytes count as
// the answer or the statement. maxSize caps what that downloader accepts.
void UpdateChecker::fetch(const QString &url, qint64 maxSize, void (UpdateChecker::*slot)(QByteArray))
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // Owns itself: released once its thread has ended.
    HTTPDownloader *downloader = new HTTPDownloader(request, maxSize);
    connect(downloader, &HTTPDownloader::download_available, this, slot);
    // Both downloaders report refusals to the same slot, so whichever part is refused first ends
    // the whole query.
    connect(downloader, &HTTPDownloader::download_refused, this, &UpdateChecker::on_downloadRefused);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    m_answer = updateData;
    m_haveAnswer = true;
    answerIfComplete();
}

void UpdateChecker::on_statementAvailable(QByteArray statement)
{
    m_statement = statement;
    m_haveStatement = true;
    answerIfComplete();
}

void UpdateChecker::on_downloadRefused(QString reason)
{
    // m_done makes the checker emit at most one result. A second refusal, or a refusal after an
    // answer was emitted, is ignored.
    if (m_done)
        return;
    m_done = true;
    emit update_refused(reason);
    deleteLater();
}

void UpdateChecker::answerIfComplete()
{
    // The checker waits for the answer, and also for the statement when one is required.
    if (m_done || !m_haveAnswer || (m_statementRequired && !m_haveStatement))
        return;
    // It is marked done and scheduled for deletion before parsing, so every return below, whether
    // a refusal or an answer, leaves the checker finished.
    m_done = true;
    deleteLater();

    VersionQueryResult result;
    const int r = parseVersions(m_answer.constData(), std::size_t(m_answer.size()), result);
    UpdateVersions versions;
    // A nonzero parse result or an answer without channels leaves versions empty, which the header
    // defines as a failed query.
    if (r == 0 && !result.channelNames.empty()) {
        for (const std::string &name : result.channelNames) {
            const auto &entry = result.channelVersions.at(name);
            // Each channel maps to its number as unsigned decimal text and to its version string.
            // For example, number 42 with "1.2" gives ("42", "1.2").
            versions[QString::fromStdString(name)] =
                qMakePair(QString::number(quint32(entry.first)), QString::fromStdString(entry.second));
        }
    }
    // A failed query stays the failed query it always was; a statement matters only for an answer.
    if (m_statementRequired && !versions.isEmpty()) {
        if (m_statement.isEmpty()) {
            emit update_refused(QObject::tr("The version server sent no channel statement."));
            return;
        }
        // check() receives the raw statement, the answer it must cover, the current time and the
        // newest statement time recorded so far. Any verdict other than Valid refuses the
        // versions.
        const qint64 newestSeen = UpdateHistory::newestStatement();
        ChannelStatement statement;
        const ChannelStatement::Verdict verdict =
            statement.check(m_statement, m_answer, QDateTime::currentSecsSinceEpoch(), newestSeen);
        qDebug() << "Channel statement verdict" << verdict << "made" << statement.m_made << "expires"
                 << statement.m_expires << "newest seen" << newestSeen;
        if (verdict != ChannelStatement::Valid) {
            emit update_refused(statement.describe(verdict, newestSeen));
            return;
        }
        // The statement's time is recorded only after it was accepted. If recording fails, this is
        // logged and the answer is still delivered.
        if (!UpdateHistory::recordStatement(statement.m_made))
            qDebug() << "Could not record the channel statement in" << UpdateHistory::path();
    }
    emit update_available(versions);
}
