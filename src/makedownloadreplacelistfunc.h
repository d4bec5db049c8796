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
    bool compileDeleteSection(const ProductIni::Section &section);
    bool compileInstallSection(const ProductIni::Section &section);
    bool ensureCommandFiles();

    void step();
    // The line's key names the line; a signed line that cannot be planned stops the compilation.
    void invalidLine(const QString &section, const QString &key);
    // False (with a message naming it) for a name that could lead out of its directory.
    bool safeName(const QString &section, const QString &name);
    // Whether the file matches the digest: SHA-512 (hashed once per run), or the ".sig" check
    // for an empty digest.
    bool matches(const QString &path, const QString &sha512);
    // Why a folder link above an installed path may not be followed; empty when every folder on
    // the way may be written through.
    QString linkProblem(const QString &relativePath);
    bool followsSafeLinks(const QString &relativePath);
    // Records what goes to a path; false (with a message) when another line put different
    // content there. *already is set when the same content was planned before.
    bool claim(QHash<QString, Claim> &claims, const QString &path, const QString &sha512, bool *already);

    // Which paths of one directory hold files and which hold folders, and who put them there.
    struct PathUse {
        bool file;
        QString by;
    };
    using PathUses = QHash<QString, PathUse>;
    // Records a file at path with its folders; false (with a message) when path or one of its
    // folders is already used with the other kind.
    bool useFile(PathUses &uses, const QString &path, const QString &by, const QString &where);
    static void useFolders(PathUses &uses, const QStringList &folders, const QString &by);
    // Plans the deletion of what an interrupted update left beside the paths this one installs.
    void planLeftovers();
    bool copyVerified(const QString &from, const QString &to, const QString &sha512);
    // The names no download may replace and the paths the running updater's files take, which
    // the product ini's paths may not need as another kind.
    void collectUpdaterPaths();
    void useUpdaterSection(const ProductIni::Section &section);
    static bool sameDigest(const QString &a, const QString &b);

    Configuration *m_config;
    UpdatePlan *m_result;

    // Working data of one run.
    QString m_tempDir;
    QString m_installDir;
    int m_total = 0;
    int m_counter = 0;
    FileHashCache *m_hashes = nullptr;
    QHash<QString, QString> m_linkProblems;
    PathUses m_tempUses;
    PathUses m_installUses;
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
