// Declares Configuration, the start parameters of one updater run.
#pragma once

#include "updatechecker.h"

#include <QObject>
#include <QString>
#include <QStringList>

class Configuration : public QObject
{
    Q_OBJECT
public:
    enum UpdateChannel { STABLE = 0, BETA = 1, ALPHA = 2 };

    explicit Configuration(QObject *parent = nullptr);

    // Reads the process's own command line.
    bool parseCommandLineOptions();
    // The same for a given argument list (program name first).
    bool parseCommandLineOptions(const QStringList &arguments);
    void getUpdateChannel();
    bool getDefaultParameters();
    bool initalizeStart(const QString &tempDir, const QString &installDir);
    bool createTempDir();
    void readUpdateSettings();

    // A real directory (not a link) of this user that nobody else may enter: the only kind a
    // session may continue in and start a program from.
    static bool isPrivateDirectory(const QString &path);
    // Opens path as a folder of this user that nobody else may enter, creating it (0700) when it is
    // missing and taking away the group's and others' access to one of ours that they cannot
    // write to. -1 for a link, someone else's folder, or one that others may write to.
    static int openPrivateDirectory(const QString &path);
    static QString configDir();
    static QString defaultClientType(int clientUpdate);
    // "stable", "beta" or "alpha" as the version server names them; empty for other values.
    static QString channelName(int channel);
    // The build's update image URL for the stable and beta channels (ends with "/").
    static QString defaultUpdateImageUrl();

    bool m_ready = false;
    int m_clientUpdate = 0;
    int m_channel = STABLE;
    QString m_clientType;
    int m_version = 0;
    QString m_versionString;
    QString m_tempDir;
    QString m_installDir;
    QString m_proxy;
    int m_streams = 1;
    // Cap of all downloads together in KB/s (1 KB = 1024 bytes); 0: none.
    int m_maxRate = 0;

    // Base URL of the product ini and every update file; always ends with "/".
    static QString s_updateImageUrl;
    // Build option MV3_CHANNEL_STATEMENT: the version server's answer counts only with a valid
    // signed channel statement, and a server's version below the highest installed on the
    // channel is refused.
    static bool s_requireChannelStatement;

signals:
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);
    // The version query failed; the window shows the error box and quits with exit code 0.
    void versionQueryFailed();

public slots:
    void on_updateAvailable(UpdateVersions versions);
    void on_updateRefused(QString reason);

private:
    // Leaves a known version alone; otherwise converts text, reporting failure with the template.
    bool takeVersion(const QString &text, const QString &errorTemplate);

    // The "alphaRevno" text when it is no usable version; the command line is then refused.
    QString m_invalidAlphaRevno;
};
