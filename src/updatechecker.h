// Declares UpdateChecker, which asks the version server for the current version of every channel.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

// Channel name -> (version number in decimal, version string); empty when the query failed.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QObject *parent);

    // Starts the query on a thread of its own and returns at once. With channel statements
    // required (Configuration::s_requireChannelStatement) the statement is fetched beside it.
    void start();

    // The statement lies beside the version answer under this suffix.
    static QString statementSuffix() { return QStringLiteral(".statement"); }

signals:
    void update_available(UpdateVersions versions);
    // The answer arrived but may not be used; reason is for the player.
    void update_refused(QString reason);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
    void on_statementAvailable(QByteArray statement);
    void on_downloadRefused(QString reason);

private:
    void fetch(const QString &url, qint64 maxSize, void (UpdateChecker::*slot)(QByteArray));
    // Once the answer and, when required, the statement are in.
    void answerIfComplete();

    bool m_statementRequired = false;
    bool m_haveAnswer = false;
    bool m_haveStatement = false;
    bool m_done = false;
    QByteArray m_answer;
    QByteArray m_statement;
};
