// Defines MakeDownloadReplaceListFunc: the per-line rules that turn the product ini into the plan.
#include "makedownloadreplacelistfunc.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "filehashcache.h"
#include "files.h"
#include "linksafety.h"
#include "preflightcheck.h"
#include "slowfileopspecification.h"
#include "updateplan.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace {

// The three sections with fixed meanings; every other section name is a file section naming a
// folder.
const QString kDelete = QStringLiteral("delete");
const QString kPreInstall = QStringLiteral("preinstall");
const QString kPostInstall = QStringLiteral("postinstall");
// The player's settings beside the updater, and the session's record in the temporary directory.
const QString kSettings = QStringLiteral("update.ini");
// The "by" label for paths taken by the running updater, shown in clash messages.
const QString kUpdater = QStringLiteral("the updater");
const QString kInstallation = QStringLiteral("installation");
const QString kTemporary = QStringLiteral("temporary");

bool isFileSection(const QString &name)
{
    return name != kDelete && name != kPreInstall && name != kPostInstall;
}

bool isThisPlatform(const QString &platform)
{
    // Case-insensitive, so "Linux64" also counts.
    return platform.compare(QLatin1String("linux64"), Qt::CaseInsensitive) == 0;
}

// The folders that lead to a relative path, outermost first: "a", "a/b" for "a/b/c".
QStringList foldersOf(const QString &path)
{
    // For "a/b/c" the slashes at 1 and 3 give "a" and "a/b"; a path with no slash gives an empty
    // list.
    QStringList folders;
    for (int slash = path.indexOf(QLatin1Char('/')); slash >= 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
        folders << path.left(slash);
    return folders;
}

// The path of file relative to dir when it lies inside dir, else empty.
QString relativeInside(const QString &dir, const QString &file)
{
    // canonicalFilePath resolves links and is empty for a missing path. The added slash keeps
    // "/tmp/x" from matching "/tmp/xy/f".
    const QString canonicalDir = QFileInfo(dir).canonicalFilePath();
    const QString canonicalFile = QFileInfo(file).canonicalFilePath();
    if (canonicalDir.isEmpty() || canonicalFile.isEmpty() || !canonicalFile.startsWith(canonicalDir + QLatin1Char('/')))
        return QString();
    return canonicalFile.mid(canonicalDir.size() + 1);
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, UpdatePlan *result)
    : m_config(config), m_result(result)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    // Every member is reset here, so run() can be called again on the same object.
    m_result->clear();
    m_tempDir = m_config->m_tempDir;
    m_installDir = m_config->m_installDir;
    m_counter = 0;
    m_linkProblems.clear();
    m_tempUses.clear();
    m_installUses.clear();
    m_tempClaims.clear();
    m_installClaims.clear();
    m_upToDate.clear();
    m_commandNames.clear();
    m_commandFiles.clear();

    const QString prodIni = m_tempDir + QLatin1Char('/') + ProductIni::fileName(m_config->m_clientUpdate);
    qDebug() << "prodIni" << prodIni;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 QLatin1String(m_config->m_clientUpdate ? "client" : "updater"));

    ProductIni ini;
    ini.read(prodIni);
    // m_total is the denominator of step()'s progress, so zero returns before anything divides by
    // it.
    m_total = ini.keyCount();
    if (m_total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    // Runs before any product line, so the updater's own paths are already taken in the use maps
    // when clashes are checked.
    collectUpdaterPaths();
    // Commands run from the temporary directory before anything is patched, so their files are
    // fetched whole; they must be known before the file sections, which may sort first.
    for (const ProductIni::Section &section : ini.sections()) {
        if (section.name != kPreInstall && section.name != kPostInstall)
            continue;
        for (const ProductIni::Line &line : section.lines) {
            const QStringList list = line.value.toStringList();
            if (list.isEmpty())
                continue;
            const QStringList platforms = list.at(0).split(QStringLiteral("::"));
            // The first field lists "::"-separated platforms; "win64::linux64" counts here.
            if (std::any_of(platforms.begin(), platforms.end(), isThisPlatform))
                m_commandNames.insert(line.key);
        }
    }

    FileHashCache hashes;
    // Points at a local cache and is cleared below, before the cache goes out of scope.
    m_hashes = &hashes;
    bool ok = true;
    prefetchHashes(ini);
    for (const ProductIni::Section &section : ini.sections()) {
        // Built per section, so a patch serves only lines of its own section.
        QMultiHash<QString, ProductIni::PatchEntry> patches;
        for (const ProductIni::Line &line : section.patchLines) {
            ProductIni::PatchEntry entry;
            // A patch is fetched from its section's folder, so an unsafe section name is as bad.
            if (isFileSection(section.name) && !safeName(section.name, section.name)) {
                ok = false;
                break;
            }
            const QStringList f = ProductIni::fields(line.value);
            // The key and, in a five-field value, a non-empty fifth field are both paths that must
            // be safe.
            if (!safeName(section.name, line.key) ||
                (f.size() == 5 && !f.at(4).isEmpty() && !safeName(section.name, f.at(4)))) {
                ok = false;
                break;
            }
            if (!ProductIni::parsePatchLine(section.name, line, entry)) {
                invalidLine(section.name, line.key);
                ok = false;
                break;
            }
            // Inserted in front of earlier entries for the target: the last key is tried first.
            patches.insert(entry.targetName, entry);
            qDebug() << "ADD PATCH" << entry.targetName << entry.patchName << entry.patchSha512 << entry.patchSize
                     << entry.sourceSha512 << entry.sourceSize;
        }
        if (!ok)
            break;
        if (section.name == kDelete)
            ok = compileDeleteSection(section);
        else if (section.name == kPreInstall || section.name == kPostInstall)
            ok = compileInstallSection(section);
        else
            ok = compileFileSection(section, patches);
        if (!ok)
            break;
    }
    // Runs after all sections, because the command files are recorded while the file lines are
    // compiled.
    if (ok)
        ok = ensureCommandFiles();
    // Leftovers of an interrupted update are looked for only in the client phase.
    if (ok && m_config->m_clientUpdate)
        planLeftovers();
    m_hashes = nullptr;
    if (ok) {
        // Checks the complete plan; a non-empty answer stops the update before any download
        // starts.
        PreflightCheck preflight(m_tempDir, m_installDir, m_config->m_clientUpdate);
        const QString problem = preflight.check(*m_result);
        if (!problem.isEmpty()) {
            qDebug() << "Update stopped before any download:" << problem;
            emit error(problem);
            ok = false;
        }
    }
    return ok;
}

void MakeDownloadReplaceListFunc::prefetchHashes(const ProductIni &ini)
{
    // The files the rules below will hash, in the order they will ask for them.
    QStringList paths;
    // Mirrors compileFileLine's choice of which file to hash, and skips lines it would reject, so
    // the cache is warmed in the order of the later requests.
    for (const ProductIni::Section &section : ini.sections()) {
        if (!isFileSection(section.name) || !ProductIni::isSafeRelativePath(section.name))
            continue;
        for (const ProductIni::Line &line : section.lines) {
            const QStringList f = ProductIni::fields(line.value);
            if (f.size() != 2 && f.size() != 5)
                continue;
            // The fifth field names the installed file when it is present and non-empty; otherwise
            // the key does.
            const QString installedName = f.size() == 5 && !f.at(4).isEmpty() ? f.at(4) : line.key;
            if (!ProductIni::isSafeRelativePath(line.key) || !ProductIni::isSafeRelativePath(installedName) ||
                !linkProblem(installedName).isEmpty())
                continue;
            if (QFileInfo(m_installDir + QLatin1Char('/') + installedName).isFile()) {
                paths.append(m_installDir + QLatin1Char('/') + installedName);
                continue;
            }
            // Missing from the installation: only an earlier download can spare the fetch.
            const QString local = m_tempDir + QLatin1Char('/') + line.key;
            // With an empty digest, matches() goes to CheckSigFunc and never to the cache, so
            // there is nothing to prefetch.
            if (!f.at(0).isEmpty() && QFileInfo(local).isFile())
                paths.append(local);
        }
    }
    m_hashes->prefetch(paths);
}

bool MakeDownloadReplaceListFunc::compileFileSection(const ProductIni::Section &section,
                                                     const QMultiHash<QString, ProductIni::PatchEntry> &patches)
{
    for (const ProductIni::Line &line : section.lines) {
        if (!compileFileLine(section.name, line, patches))
            return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::compileFileLine(const QString &section, const ProductIni::Line &line,
                                                  const QMultiHash<QString, ProductIni::PatchEntry> &patches)
{
    // Counted before validation, once per file line, whether or not the line is used.
    step();
    const QStringList f = ProductIni::fields(line.value);
    DownloadEntry download;
    ReplaceEntry replace;
    // A packed download (container or gzip) is never empty; a plain file may be.
    const bool packed = f.size() == 5 && !f.at(4).isEmpty();
    // Two fields are download digest and size; five add the final digest, the final size and the
    // target name.
    if ((f.size() != 2 && f.size() != 5) || !ProductIni::parseSize(f.at(1), download.size) ||
        (packed && download.size == 0) || (f.size() == 5 && !ProductIni::parseSize(f.at(3), replace.size))) {
        invalidLine(section, line.key);
        return false;
    }
    download.section = section;
    download.fileName = line.key;
    download.sha512 = f.at(0);
    replace.section = section;
    replace.fileName = line.key;
    replace.downloadSha512 = download.sha512;
    if (f.size() == 5) {
        replace.sha512 = f.at(2);
        replace.targetName = f.at(4);
    }
    const QString installedName = replace.installedName();
    // The section name is checked too, because downloads are fetched from that folder.
    if (!safeName(section, section) || !safeName(section, line.key) || !safeName(section, installedName) ||
        !followsSafeLinks(installedName))
        return false;
    if (installedName == kSettings) {
        emit message(QStringLiteral("Product ini path %1 (section %2) would overwrite the player's settings")
                         .arg(installedName, section));
        return false;
    }
    const QString by = QStringLiteral("section ") + section;
    if (!useFile(m_installUses, installedName, by, kInstallation) || !useFile(m_tempUses, line.key, by, kTemporary))
        return false;
    const QString finalSha512 = replace.finalSha512(download.sha512);
    // The first line that names a command wins. A packed digest is kept only when the line has a
    // target name.
    if (m_commandNames.contains(line.key) && !m_commandFiles.contains(line.key))
        m_commandFiles.insert(line.key,
                              CommandFile{finalSha512, replace.hasTargetName() ? download.sha512 : QString()});
    bool already = false;
    // A second line for the same installed path with the same digest is skipped; a different
    // digest stops the run.
    if (!claim(m_installClaims, installedName, finalSha512, &already))
        return false;
    if (already) {
        qDebug() << "Already planned:" << installedName;
        return true;
    }

    const QString installedPath = m_installDir + QLatin1Char('/') + installedName;
    const bool exists = QFileInfo::exists(installedPath);
    const bool hasPatches = patches.contains(replace.targetName);
    qDebug() << "CHECK PATCH" << replace.targetName << exists << hasPatches;
    if (exists) {
        // Command files are never patched, because commands run from whole files in the temporary
        // directory.
        if (replace.hasTargetName() && hasPatches && !m_commandNames.contains(line.key)) {
            // values() lists the entry inserted last first.
            const QList<ProductIni::PatchEntry> candidates = patches.values(replace.targetName);
            // The first candidate whose source digest matches the installed file wins, and the
            // download switches to the patch.
            for (const ProductIni::PatchEntry &patch : candidates) {
                const bool match = matches(installedPath, patch.sourceSha512);
                qDebug() << "Check Sig" << installedPath << patch.sourceSha512 << "=>" << match;
                if (!match)
                    continue;
                replace.patchName = patch.patchName;
                download.fileName = patch.patchName;
                download.sha512 = patch.patchSha512;
                download.size = patch.patchSize;
                qDebug() << "Found patch for" << line.key << installedPath;
                break;
            }
        }
        // A patched file is never treated as up to date, since its installed copy is only the
        // patch's source.
        if (!replace.isPatch() && matches(installedPath, finalSha512)) {
            if (!m_upToDate.contains(line.key))
                m_upToDate.insert(line.key, UpToDate{installedPath, finalSha512});
            // In the client phase an unchanged file needs neither a download nor a replacement.
            if (m_config->m_clientUpdate)
                return true;
            // The new updater is assembled in the temporary directory, unchanged files included.
            const QString copyPath = m_tempDir + QLatin1Char('/') + installedName;
            if (!useFile(m_tempUses, installedName, by, kTemporary) ||
                !claim(m_tempClaims, installedName, finalSha512, &already))
                return false;
            if (already)
                return true;
            // A protected name is never overwritten, so that case counts as a failed copy.
            const bool copied =
                !m_protected.contains(installedName) && copyVerified(installedPath, copyPath, finalSha512);
            qDebug() << "Copying updater files:" << installedPath << "to" << copyPath << copied;
            if (!copied) {
                emit message(QStringLiteral("Could not copy '%1' to '%2'").arg(installedPath, copyPath));
                return false;
            }
            return true;
        }
    }

    // The patch, the old copy it applies to and, in the first phase, the new updater's file.
    if (replace.isPatch() && (!useFile(m_tempUses, replace.patchName, by, kTemporary) ||
                              !useFile(m_tempUses, installedName + QStringLiteral("_old"), by, kTemporary)))
        return false;
    // In the first phase a renamed file is also assembled under its installed name in the
    // temporary directory.
    if (!m_config->m_clientUpdate && replace.hasTargetName() && !useFile(m_tempUses, installedName, by, kTemporary))
        return false;
    // Two lines that share a download with the same digest fetch it once, but each still gets its
    // replacement, appended before the check below.
    if (!claim(m_tempClaims, download.fileName, download.sha512, &already))
        return false;
    m_result->replacements.append(replace);
    if (already)
        return true;
    const QString local = m_tempDir + QLatin1Char('/') + download.fileName;
    // An earlier download that still has the right digest is reused.
    if (QFileInfo::exists(local) && matches(local, download.sha512))
        return true;
    if (m_protected.contains(download.fileName)) {
        emit message(
            QStringLiteral("Download of %1 would overwrite a file the running updater needs").arg(download.fileName));
        return false;
    }
    m_result->downloads.append(download);
    qDebug() << "Queueing download:" << line.key;
    return true;
}

bool MakeDownloadReplaceListFunc::compileDeleteSection(const ProductIni::Section &section)
{
    for (const ProductIni::Line &line : section.lines) {
        step();
        if (!safeName(section.name, line.key) || !followsSafeLinks(line.key))
            return false;
        // A path that is not installed has nothing to delete.
        if (!QFileInfo::exists(m_installDir + QLatin1Char('/') + line.key))
            continue;
        // toInt gives 0 for text that is not a number. Codes below 10 and code 12 delete; code 2
        // sets the same flag planLeftovers sets for real directories.
        const int code = line.value.toInt();
        if (code < 10 || code == 12)
            m_result->deletions.append(DeleteEntry{line.key, code == 2});
    }
    return true;
}

bool MakeDownloadReplaceListFunc::compileInstallSection(const ProductIni::Section &section)
{
    // A reference into the plan, so the commands are appended in place.
    QList<InstallCommand> &commands =
        section.name == kPreInstall ? m_result->preInstallCommands : m_result->postInstallCommands;
    for (const ProductIni::Line &line : section.lines) {
        const QStringList list = line.value.toStringList();
        qDebug() << "prepostinstall cmd" << line.key << "v" << list;
        if (list.isEmpty())
            continue;
        const QStringList platforms = list.at(0).split(QStringLiteral("::"));
        QStringList arguments = list.size() > 1 ? list.at(1).split(QStringLiteral("::")) : QStringList();
        const bool optional = list.size() > 2 && list.at(2) == QLatin1String("optional");
        qDebug() << "--->" << line.key << "os list" << platforms << "args" << arguments << "required" << !optional;
        // The placeholder becomes the installation directory in each argument.
        for (QString &argument : arguments)
            argument.replace(QLatin1String("__MV3_DIR__"), m_installDir);
        qDebug() << "replaced args: " << arguments;
        for (const QString &platform : platforms) {
            if (!isThisPlatform(platform))
                continue;
            // The key names the program to run in the temporary directory.
            if (!safeName(section.name, line.key))
                return false;
            InstallCommand command;
            command.command = line.key;
            command.arguments = arguments;
            command.required = !optional;
            commands.append(command);
        }
    }
    return true;
}

bool MakeDownloadReplaceListFunc::ensureCommandFiles()
{
    // Each command carries the digests its file must have when it is about to run.
    for (QList<InstallCommand> *list : {&m_result->preInstallCommands, &m_result->postInstallCommands}) {
        for (InstallCommand &command : *list) {
            const auto file = m_commandFiles.constFind(command.command);
            if (file == m_commandFiles.constEnd())
                continue;
            command.listed = true;
            command.sha512 = file->sha512;
            command.packedSha512 = file->packedSha512;
            bool already = false;
            // A packed command claims its unpacked name, so no other file may put different
            // content there.
            if (!command.packedSha512.isEmpty() &&
                !claim(m_tempClaims, command.unpackedName(), command.sha512, &already))
                return false;
        }
    }
    const QList<InstallCommand> commands = m_result->preInstallCommands + m_result->postInstallCommands;
    for (const InstallCommand &command : commands) {
        // Downloaded, reused or already copied.
        if (m_tempClaims.contains(command.command))
            continue;
        const auto it = m_upToDate.constFind(command.command);
        // A command that no file line describes is only logged; no digest is checked for it.
        if (it == m_upToDate.constEnd()) {
            qDebug() << "Install command is not a file of the product ini:" << command.command;
            continue;
        }
        bool already = false;
        // Otherwise its up-to-date installed copy is copied into the temporary directory and
        // verified.
        if (!claim(m_tempClaims, command.command, it->sha512, &already))
            return false;
        const QString copyPath = m_tempDir + QLatin1Char('/') + command.command;
        const bool copied =
            !m_protected.contains(command.command) && copyVerified(it->installedPath, copyPath, it->sha512);
        qDebug() << "Copying install command:" << it->installedPath << "to" << copyPath << copied;
        if (!copied) {
            emit message(QStringLiteral("Could not copy '%1' to '%2'").arg(it->installedPath, copyPath));
            return false;
        }
    }
    return true;
}

void MakeDownloadReplaceListFunc::step()
{
    ++m_counter;
    // For example, the 50th of 200 lines reports 0.25.
    emit progress(qreal(m_counter) / qreal(m_total));
}

void MakeDownloadReplaceListFunc::invalidLine(const QString &section, const QString &key)
{
    emit message(QStringLiteral("Product ini contains invalid line %1 in section %2").arg(key, section));
}

bool MakeDownloadReplaceListFunc::safeName(const QString &section, const QString &name)
{
    if (ProductIni::isSafeRelativePath(name))
        return true;
    emit message(QStringLiteral("Product ini names the unsafe path %1 in section %2").arg(name, section));
    return false;
}

bool MakeDownloadReplaceListFunc::matches(const QString &path, const QString &sha512)
{
    // An empty digest is not compared here; CheckSigFunc decides.
    if (sha512.isEmpty())
        return CheckSigFunc(path, QString()).run();
    QString computed;
    // An unreadable file counts as a mismatch, so the file is fetched again.
    if (!m_hashes->digest(path, computed))
        return false;
    const bool equal = sameDigest(computed, sha512);
    qDebug() << "SHA512 check:" << sha512 << computed << "=>" << equal;
    return equal;
}

QString MakeDownloadReplaceListFunc::linkProblem(const QString &relativePath)
{
    // Results are cached per folder, outermost first, and the first problem found is returned;
    // safe folders are cached as an empty text.
    for (const QString &folder : foldersOf(relativePath)) {
        auto it = m_linkProblems.constFind(folder);
        if (it == m_linkProblems.constEnd()) {
            // Players move big folders to other disks; a link they made is followed, one that
            // somebody else could redirect is not.
            const QString path = m_installDir + QLatin1Char('/') + folder;
            QString why;
            // Only folders that are symbolic links are examined.
            if (QFileInfo(path).isSymLink() && !LinkSafety::isSafeFolderLink(path, &why))
                why = QStringLiteral("Will not follow the link %1: %2").arg(path, why);
            it = m_linkProblems.insert(folder, why);
        }
        if (!it->isEmpty())
            return *it;
    }
    return QString();
}

bool MakeDownloadReplaceListFunc::followsSafeLinks(const QString &relativePath)
{
    const QString problem = linkProblem(relativePath);
    if (problem.isEmpty())
        return true;
    emit message(problem);
    return false;
}

bool MakeDownloadReplaceListFunc::claim(QHash<QString, Claim> &claims, const QString &path, const QString &sha512,
                                        bool *already)
{
    const auto it = claims.constFind(path);
    if (it == claims.constEnd()) {
        claims.insert(path, Claim{sha512});
        *already = false;
        return true;
    }
    // Hex digests are compared without regard to case.
    if (sameDigest(it->sha512, sha512)) {
        *already = true;
        return true;
    }
    emit message(QStringLiteral("Product ini describes two different files for %1").arg(path));
    return false;
}

bool MakeDownloadReplaceListFunc::useFile(PathUses &uses, const QString &path, const QString &by, const QString &where)
{
    QString clash;
    const auto other = uses.constFind(path);
    // A path clashes when it is already used as a folder, or when one of its folders is already
    // used as a file: "a" as a file and then "a/b" clash on "a".
    if (other != uses.constEnd() && !other->file)
        clash = path;
    const QStringList folders = foldersOf(path);
    for (const QString &folder : folders) {
        const auto use = uses.constFind(folder);
        // Only the first clash found is reported.
        if (clash.isEmpty() && use != uses.constEnd() && use->file)
            clash = folder;
    }
    if (!clash.isEmpty()) {
        // The directory could not be created, or the file could not be written, on every machine.
        emit message(QStringLiteral("Product ini path %1 (%2) clashes with %3 (%4) in the %5 directory")
                         .arg(path, by, clash, uses.value(clash).by, where));
        return false;
    }
    // Using the same file path again is allowed, and its first user stays recorded.
    if (other == uses.constEnd())
        uses.insert(path, PathUse{true, by});
    useFolders(uses, folders, by);
    return true;
}

void MakeDownloadReplaceListFunc::useFolders(PathUses &uses, const QStringList &folders, const QString &by)
{
    for (const QString &folder : folders) {
        // A folder keeps the first user that needed it.
        if (!uses.contains(folder))
            uses.insert(folder, PathUse{false, by});
    }
}

void MakeDownloadReplaceListFunc::planLeftovers()
{
    // An update killed half-way leaves its staged and kept files beside the paths it installs.
    // Only names beside such a path are ours: anything else belongs to the player.
    QHash<QString, QSet<QString>> ownNames;
    for (auto it = m_installUses.constBegin(); it != m_installUses.constEnd(); ++it) {
        const int slash = it.key().lastIndexOf(QLatin1Char('/'));
        // Names are grouped by their folder; files at the top level go under an empty key.
        ownNames[slash < 0 ? QString() : it.key().left(slash)].insert(it.key().mid(slash + 1));
    }
    QList<DeleteEntry> leftovers;
    for (auto it = ownNames.constBegin(); it != ownNames.constEnd(); ++it) {
        const QString folder = it.key().isEmpty() ? QString() : it.key() + QLatin1Char('/');
        const QDir dir(m_installDir + QLatin1Char('/') + folder);
        // Folders behind a link that is not followed are not listed.
        if (!linkProblem(folder).isEmpty())
            continue;
        const QFileInfoList entries =
            dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            QString base;
            // isLeftoverName gives the base name; an entry is kept only when that base is one of
            // the folder's own names and the entry itself is not.
            if (!SlowFileOpSpecification::isLeftoverName(entry.fileName(), &base) || !it->contains(base) ||
                it->contains(entry.fileName()))
                continue;
            // Only a real directory is flagged; a link to a directory is deleted as a link.
            leftovers.append(DeleteEntry{folder + entry.fileName(), entry.isDir() && !entry.isSymLink()});
        }
    }
    // QHash iteration order varies, so the leftovers are sorted by path.
    std::sort(leftovers.begin(), leftovers.end(),
              [](const DeleteEntry &a, const DeleteEntry &b) { return a.path < b.path; });
    for (const DeleteEntry &entry : qAsConst(leftovers))
        qDebug() << "Leftover of an interrupted update:" << entry.path;
    m_result->deletions.append(leftovers);
}

bool MakeDownloadReplaceListFunc::copyVerified(const QString &from, const QString &to, const QString &sha512)
{
    const QFileInfo target(to);
    // mkpath creates every missing parent folder.
    if (!QDir().mkpath(target.absolutePath()))
        return false;
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // An owner-executable source is written with mode 0755; otherwise ReplacementFile's kKeepMode
    // is passed.
    const bool program = source.permissions() & QFileDevice::ExeOwner;
    mvpatch::ReplacementFile out(QFile::encodeName(to).toStdString(),
                                 program ? 0755 : mvpatch::ReplacementFile::kKeepMode);
    if (!out.IsOpen())
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const qint64 got = source.read(buffer.data(), qint64(buffer.size()));
        // A read error returns before Commit, so the target is never committed.
        if (got < 0)
            return false;
        if (got == 0)
            break;
        hash.addData(buffer.data(), int(got));
        if (!out.Write(reinterpret_cast<const uint8_t *>(buffer.data()), size_t(got)))
            return false;
    }
    // The bytes written are the bytes checked: a file changed since it was hashed is refused.
    if (!sha512.isEmpty() && !sameDigest(QString::fromLatin1(hash.result().toHex()), sha512))
        return false;
    // The result of committing the written file is the copy's result.
    return out.Commit();
}

void MakeDownloadReplaceListFunc::collectUpdaterPaths()
{
    m_protected.clear();
    // The product ini names of both phases, with their packed and signature variants, belong to
    // the updater.
    for (int clientUpdate : {0, 1}) {
        const QString ini = ProductIni::fileName(clientUpdate);
        m_protected << ini << ini + ProductIni::packedSuffix() << ini + ProductIni::signatureSuffix();
    }
    // The session record and the translations belong to the running updater too.
    m_protected << kSettings;
    // Marked as a folder, so no product file may take the name "translations" in the temporary
    // directory.
    m_tempUses.insert(QStringLiteral("translations"), PathUse{false, kUpdater});
    if (m_config->m_clientUpdate) {
        // The second phase runs the new updater from the temporary directory; the first phase
        // put every file of the updater's product ini there, and the client's installs them too.
        const QString self = relativeInside(m_tempDir, QCoreApplication::applicationFilePath());
        if (!self.isEmpty())
            m_protected << self;
        ProductIni updaterIni;
        updaterIni.read(m_tempDir + QLatin1Char('/') + ProductIni::fileName(0));
        for (const ProductIni::Section &section : updaterIni.sections()) {
            if (isFileSection(section.name))
                useUpdaterSection(section);
        }
    }
    for (const QString &name : qAsConst(m_protected))
        m_tempUses.insert(name, PathUse{true, kUpdater});
    // The folders of every recorded path are marked too, so later clash checks see them.
    for (PathUses *uses : {&m_tempUses, &m_installUses}) {
        const QStringList files = uses->keys();
        for (const QString &file : files)
            useFolders(*uses, foldersOf(file), kUpdater);
    }
}

void MakeDownloadReplaceListFunc::useUpdaterSection(const ProductIni::Section &section)
{
    // The updater's patches and the "_old" copies they need also occupy temporary names.
    for (const ProductIni::Line &line : section.patchLines) {
        m_tempUses.insert(line.key, PathUse{true, kUpdater});
        const QStringList f = ProductIni::fields(line.value);
        if (f.size() == 5 && ProductIni::isSafeRelativePath(f.at(4)))
            m_tempUses.insert(f.at(4) + QStringLiteral("_old"), PathUse{true, kUpdater});
    }
    for (const ProductIni::Line &line : section.lines) {
        const QStringList f = ProductIni::fields(line.value);
        const QString installed = f.size() == 5 && !f.at(4).isEmpty() ? f.at(4) : line.key;
        if ((f.size() != 2 && f.size() != 5) || !ProductIni::isSafeRelativePath(line.key) ||
            !ProductIni::isSafeRelativePath(installed))
            continue;
        // Installed names of the updater are protected, so the client phase never overwrites them
        // in the temporary directory.
        m_protected << installed;
        m_tempUses.insert(line.key, PathUse{true, kUpdater});
        m_installUses.insert(installed, PathUse{true, kUpdater});
    }
}

bool MakeDownloadReplaceListFunc::sameDigest(const QString &a, const QString &b)
{
    // Case-insensitive, so upper- and lower-case hex digests match.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
