// Declares MakeDownloadReplaceListFunc, the worker that compiles the product ini into an update plan.
#pragma once

#include "asyncfunc.h"
#include "productini.h"

#include <QHash>
#include <QMultiHash>
#include <QSet>
#include <QString>

class Configuration;
class FileHashCache;
class UpdatePlan;

class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // config is only read; result belongs to the task and is written only while run() runs.
    MakeDownloadReplaceListFunc(Configuration *config, UpdatePlan *result);

    // True when a plan was compiled into result.
    bool run() override;

private:
    // What the plan already puts at one path, so that two lines cannot write it differently.
    struct Claim {
        QString sha512;
    };
    // A file line whose installed file is up to date, kept for its install command.
    struct UpToDate {
        QString installedPath;
        QString sha512;
    };

    void prefetchHashes(const ProductIni &ini);
    bool compileFileSection(const ProductIni::Section &section,
                            const QMultiHash<QString, ProductIni::PatchEntry> &patches);
    bool compileFileLine(const QString &section, const ProductIni::Line &line,
                         const QMultiHash<QString, ProductIni::PatchEntry> &patches);
    void compileDeleteSection(const ProductIni::Section &section);
    bool compileInstallSection(const ProductIni::Section &section);
    bool ensureCommandFiles();

    void step();
    void warnInvalidLine(const QString &section);
    // Whether the file matches the digest: SHA-512 (hashed once per run), or the ".sig" check
    // for an empty digest.
    bool matches(const QString &path, const QString &sha512);
    // The folders above an installed path do not leave the installation through a link.
    bool parentsStayInside(const QString &relativePath);
    // Records what goes to a path; false (with a message) when another line put different
    // content there. *already is set when the same content was planned before.
    bool claim(QHash<QString, Claim> &claims, const QString &path, const QString &sha512, bool *already);
    bool copyVerified(const QString &from, const QString &to, const QString &sha512);
    void collectProtectedNames();
    static bool sameDigest(const QString &a, const QString &b);

    Configuration *m_config;
    UpdatePlan *m_result;

    // Working data of one run.
    QString m_tempDir;
    QString m_installDir;
    QString m_canonicalInstallDir;
    int m_total = 0;
    int m_counter = 0;
    FileHashCache *m_hashes = nullptr;
    QHash<QString, bool> m_parentsInside;
    QHash<QString, Claim> m_tempClaims;
    QHash<QString, Claim> m_installClaims;
    QHash<QString, UpToDate> m_upToDate;
    // Temporary-directory names no download may replace (the running updater, the product ini).
    QSet<QString> m_protected;
    // Install commands planned for this platform: their files are downloaded whole.
    QSet<QString> m_commandNames;
    // The digests of the file lines that name install commands.
    struct CommandFile {
        QString sha512;
        QString packedSha512;
    };
    QHash<QString, CommandFile> m_commandFiles;
};
