// Defines ReleasePlan: runs the updater's plan compiler on a scratch session and describes its plan.
#include "releaseplan.h"

#include "configuration.h"
#include "makedownloadreplacelistfunc.h"
#include "productini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool ReleasePlan::compile(const QString &iniPath, int clientUpdate, const QString &installDir,
                          const QString &scratchDir, std::string &error)
{
    // Both are emptied so that an earlier compile's steps or messages never mix with this one's.
    m_plan.clear();
    m_messages.clear();
    // The compiler reads the product ini from the session's temporary folder under its fixed name.
    const QString sessionIni = scratchDir + QLatin1Char('/') + ProductIni::fileName(clientUpdate);
    // QFile::copy does not overwrite an existing file, so a leftover of the same name in
    // scratchDir makes this step fail.
    if (!QFile::copy(iniPath, sessionIni)) {
        error = (sessionIni + QStringLiteral(": cannot write")).toStdString();
        return false;
    }
    // The client's plan is compiled where the updater's first phase left its own product ini: its
    // paths may not clash with the client's.
    const QString updaterIni = QFileInfo(iniPath).dir().filePath(ProductIni::fileName(0));
    // Copied only for a client compile (clientUpdate nonzero) and only when that file exists;
    // without it, the client's plan is compiled alone.
    if (clientUpdate && QFileInfo(updaterIni).isFile() &&
        !QFile::copy(updaterIni, scratchDir + QLatin1Char('/') + ProductIni::fileName(0))) {
        error = (scratchDir + QStringLiteral(": cannot write")).toStdString();
        return false;
    }
    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_tempDir = scratchDir;
    config.m_installDir = installDir;
    MakeDownloadReplaceListFunc compiler(&config, &m_plan);
    // Every message the compiler emits is kept: a failure joins them all into error, and text()
    // later shows only those that start with "Warning".
    QObject::connect(&compiler, &ASyncFunc::message, [this](const QString &text) { m_messages << text; });
    if (!compiler.run()) {
        error = (ProductIni::fileName(clientUpdate) + QStringLiteral(": the updater would stop compiling its plan: ") +
                 m_messages.join(QStringLiteral("; ")))
                    .toStdString();
        return false;
    }
    return true;
}

quint64 ReleasePlan::downloadBytes() const
{
    quint64 total = 0;
    for (const DownloadEntry &entry : m_plan.downloads)
        total += entry.size;
    return total;
}

std::string ReleasePlan::text(const QString &iniName, const QString &installDir) const
{
    QString out = QStringLiteral("plan of %1 for %2:\n").arg(iniName, installDir);
    QHash<QString, quint64> sizes;
    for (const DownloadEntry &entry : m_plan.downloads)
        sizes.insert(entry.section + QLatin1Char('/') + entry.fileName, entry.size);
    int patched = 0, downloaded = 0;
    for (const ReplaceEntry &entry : m_plan.replacements) {
        const QString served = entry.section + QLatin1Char('/') + (entry.isPatch() ? entry.patchName : entry.fileName);
        // A download shared with an earlier line, or one the folder already holds, costs nothing.
        const quint64 bytes = sizes.take(served);
        out += QStringLiteral("  %1 %2 <- %3 (%4 bytes)\n")
                   .arg(QLatin1String(entry.isPatch() ? "patch   " : "download"), entry.installedName(), served)
                   .arg(bytes);
        // The ternary yields a reference to one of the two counters, so each replacement
        // increments exactly one of them.
        ++(entry.isPatch() ? patched : downloaded);
    }
    for (const DeleteEntry &entry : m_plan.deletions)
        out += QStringLiteral("  delete   %1%2\n")
                   .arg(entry.path, QLatin1String(entry.recursive ? "/ (with contents)" : ""));
    // Writes one line per command with its arguments joined by single spaces; a command that is
    // not required is marked "(optional)".
    const auto commands = [&out](const char *kind, const QList<InstallCommand> &list) {
        for (const InstallCommand &command : list)
            out += QStringLiteral("  %1 %2 %3%4\n")
                       .arg(QLatin1String(kind), command.command, command.arguments.join(QLatin1Char(' ')),
                            QLatin1String(command.required ? "" : " (optional)"));
    };
    commands("preinstall ", m_plan.preInstallCommands);
    commands("postinstall", m_plan.postInstallCommands);
    for (const QString &message : m_messages) {
        if (message.startsWith(QLatin1String("Warning")))
            out += QStringLiteral("  warning: %1\n").arg(message);
    }
    // downloadBytes() sums every planned download, including any that no replacement line showed,
    // so the total can exceed the sum of the sizes shown above.
    out += QStringLiteral("  %1 to patch, %2 to download, %3 to delete; %4 bytes to download\n")
               .arg(patched)
               .arg(downloaded)
               .arg(m_plan.deletions.size())
               .arg(downloadBytes());
    return out.toStdString();
}
