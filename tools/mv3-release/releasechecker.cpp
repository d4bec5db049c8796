// Defines ReleaseChecker: signatures, digests, sizes, unpacking, patches and names of a version folder.
#include "releasechecker.h"

#include "container.h"
#include "crypto.h"
#include "ensemble.h"
#include "paralleljobs.h"
#include "releasefiles.h"
#include "releaseplan.h"
#include "releasetree.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>

namespace {

// What the check restores goes to scratch files that are read once and removed: not worth a sync.
const mvpatch::Durability kScratch = mvpatch::Durability::kCallerFlushes;

struct Target {
    QString sha512;
    quint64 size = 0;
};

std::string str(const QString &text)
{
    return text.toStdString();
}

// Size and digest of a file against the expected ones; a reason when they differ.
bool matches(const std::string &path, const QString &sha512, quint64 size, std::string &error)
{
    // lstat, not stat, so that a symbolic link is seen as itself rather than as what it points to;
    // without it the link check below could never fire.
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        error = path + ": missing";
        return false;
    }
    // A server may follow a link; the release must not depend on where it points.
    if (S_ISLNK(status.st_mode)) {
        error = path + ": a symbolic link, not a file";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // The size is compared before hashing, so a file of the wrong length fails without being read
    // in full.
    if (static_cast<quint64>(status.st_size) != size) {
        error = path + ": size " + std::to_string(status.st_size) + ", the line says " + std::to_string(size);
        return false;
    }
    std::string hex;
    if (!sha512File(path, hex)) {
        error = path + ": cannot read";
        return false;
    }
    // The line's hex may be in either case, so the comparison ignores case rather than requiring a
    // match character for character.
    if (QString::fromStdString(hex).compare(sha512, Qt::CaseInsensitive) != 0) {
        error = path + ": SHA-512 differs from the line";
        return false;
    }
    return true;
}

// A digest field must be exactly 128 characters, each a digit or a letter a to f in either case,
// which is the hex length of a SHA-512 digest.
bool isDigest(const QString &text)
{
    if (text.size() != 128)
        return false;
    for (const QChar c : text) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    return true;
}

bool isSize(const QString &text)
{
    bool ok = false;
    text.toULongLong(&ok, 10);
    // toULongLong accepts a leading plus sign, so it is refused here: "12" passes and "+12" does
    // not.
    return ok && !text.startsWith(QLatin1Char('+'));
}

} // namespace

ReleaseChecker::ReleaseChecker(const Options &options) : m_options(options) {}

// Guarded by m_mutex, the same lock that protects the report counters and the hash cache that jobs
// update from several threads.
void ReleaseChecker::problem(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_problems.push_back(text);
}

// Clears the results of any earlier call, so the same checker can run again.
bool ReleaseChecker::run()
{
    m_problems.clear();
    m_reports.clear();
    m_plans.clear();
    try {
        registerCrypto();
    } catch (const crypt_exception &e) {
        problem(e.what());
        return false;
    }
    // The updater ini is read before the client ini. A product whose ini cannot be read or
    // verified is left out of m_reports. The name cross-check therefore runs only when both were
    // read.
    for (const QString &name : {ReleaseIni::updaterIniName(), ReleaseIni::clientIniName()}) {
        ProductReport report;
        report.iniName = name;
        if (!readProduct(name, report))
            continue;
        m_reports.push_back(report);
        // showPlan compiles from the unpacked ini that readProduct has just left in the scratch
        // folder, so it must come after a successful read.
        if (!m_options.installedDir.empty())
            showPlan(name);
    }
    if (m_reports.size() == 2)
        checkNames();
    return m_problems.empty();
}

// Returns false only when the ini itself cannot be unpacked, verified or parsed. Problems with
// individual lines are recorded but still return true, so the report is kept and counted.
bool ReleaseChecker::readProduct(const QString &iniName, ProductReport &report)
{
    const std::string dir = m_options.versionDir + "/";
    const std::string packed = dir + str(iniName + ReleaseIni::packedSuffix());
    const std::string signaturePath = dir + str(iniName + ReleaseIni::signatureSuffix());
    const std::string unpacked = m_options.scratchDir + "/" + str(iniName);
    // The packed ini is unpacked to scratchDir/<ini name>. That file stays there for showPlan to
    // use later.
    if (!mvpatch::UnpackContainerFile(packed, unpacked, UINT64_MAX, nullptr, kScratch)) {
        problem(packed + ": missing or not a valid container");
        return false;
    }
    QFile iniFile(QString::fromStdString(unpacked)), sigFile(QString::fromStdString(signaturePath));
    // A signature file larger than 4096 bytes is reported the same way as one that is absent.
    if (!sigFile.open(QIODevice::ReadOnly) || sigFile.size() > 4096) {
        problem(signaturePath + ": missing");
        return false;
    }
    if (!iniFile.open(QIODevice::ReadOnly)) {
        problem(unpacked + ": cannot read");
        return false;
    }
    // The signature is checked over the unpacked ini bytes, not the container. Only a verified ini
    // is parsed.
    if (!verifyWithKeyBlock(m_options.publicKey, iniFile.readAll(), sigFile.readAll())) {
        problem(signaturePath + ": the signature does not verify with the given public key");
        return false;
    }
    QString error;
    if (!report.ini.read(QString::fromStdString(unpacked), error)) {
        problem(str(error));
        return false;
    }

    // Installed results of five-field lines, per section, for the patches to aim at.
    QHash<QString, QHash<QString, Target>> targets;
    // First pass over the lines. A value is split on "::". Five fields hold the served digest and
    // size, the unpacked digest and size, and the installed name. Two fields hold the digest and
    // size of a plain file. Targets are keyed by installed name, and a later line with the same
    // name replaces an earlier one. plainKeys holds keys only, without their section.
    QSet<QString> plainKeys;
    for (const ReleaseIni::Line &line : report.ini.lines()) {
        if (ReleaseIni::isReservedSection(line.section) || ReleaseIni::isPatchKey(line.key))
            continue;
        const QStringList f = line.value.toString().split(QStringLiteral("::"));
        if (f.size() == 5)
            targets[line.section].insert(f.at(4), Target{f.at(2), f.at(3).toULongLong()});
        else if (f.size() == 2)
            plainKeys.insert(line.key);
    }

    // Second pass. Each line either records a problem at once or adds a job. The jobs run together
    // at the end.
    ParallelJobs jobs(m_options.threads, m_options.progress);
    const std::string where = str(iniName) + ": ";
    int index = 0;
    for (const ReleaseIni::Line &line : report.ini.lines()) {
        const std::string lineName = where + "[" + str(line.section) + "] " + str(line.key);
        // A patch key is not checked as it stands. Its base name is checked further down, once the
        // suffix is removed.
        const std::string keyProblem = ReleaseTree::nameProblem(str(line.key));
        const bool patch = ReleaseIni::isPatchKey(line.key);
        if (!keyProblem.empty() && !patch) {
            problem(lineName + ": unsafe name: " + keyProblem);
            continue;
        }
        // A deletion is counted whether or not its code parses as an int.
        if (line.section == QLatin1String("delete") && !patch) {
            ++report.deleteLines;
            bool number = false;
            line.value.toString().toInt(&number);
            if (!number)
                problem(lineName + ": the delete code is not a number");
            continue;
        }
        // The first element of a command value is split on "::" and must name linux64 in any case.
        // The key must also appear as a two-field line in some section.
        if ((line.section == QLatin1String("preinstall") || line.section == QLatin1String("postinstall")) && !patch) {
            ++report.commandLines;
            const QStringList value = line.value.toStringList();
            if (value.isEmpty() ||
                !value.first().split(QStringLiteral("::")).contains(QStringLiteral("linux64"), Qt::CaseInsensitive))
                problem(lineName + ": the command is not for linux64");
            if (!plainKeys.contains(line.key))
                problem(lineName + ": the command is not shipped as a plain (two-field) file");
            continue;
        }
        const QStringList f = line.value.toString().split(QStringLiteral("::"));
        const std::string file = dir + str(line.section) + "/" + str(line.key);
        // index rises only for lines that reach this point. Each job therefore gets its own
        // numbered scratch file, and parallel unpacks never write to the same path.
        const std::string scratch = m_options.scratchDir + "/" + std::to_string(index++);
        if (patch) {
            ++report.patchLines;
            if (ReleaseIni::isReservedSection(line.section)) {
                problem(lineName + ": a patch line outside a file section");
                continue;
            }
            // Drops as many trailing characters as "_patch_" has (7). For a key such as
            // "lib.so_patch_" the name checked is "lib.so".
            const std::string patchKeyProblem =
                ReleaseTree::nameProblem(str(line.key.left(line.key.size() - int(qstrlen("_patch_")))));
            // In a patch line, field 0 and field 1 describe the served patch, field 2 is the
            // digest of the old content it applies to, and field 4 names the installed file it
            // produces.
            if (f.size() != 5 || !isDigest(f.at(0)) || !isSize(f.at(1)) || !isDigest(f.at(2)) || !isSize(f.at(3)) ||
                !patchKeyProblem.empty() || !ReleaseTree::nameProblem(str(f.at(4))).empty()) {
                problem(lineName + ": not a valid patch line");
                continue;
            }
            const auto target = targets.value(line.section).find(f.at(4));
            if (target == targets.value(line.section).end()) {
                problem(lineName + ": no five-field line in the section installs " + str(f.at(4)));
                continue;
            }
            // The patched output must equal the digest and size that the section's five-field line
            // gives for that installed name.
            const Target result = *target;
            jobs.add(lineName, [=, &report](std::string &error) {
                if (!matches(file, f.at(0), f.at(1).toULongLong(), error))
                    return false;
                // A proven key "PATCH+OLD>NEW" skips applying the patch. It counts as applied, but
                // only after the served patch file itself has matched.
                if (m_options.proven.count(
                        str(f.at(0) + QLatin1Char('+') + f.at(2) + QLatin1Char('>') + result.sha512))) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++report.patchesApplied;
                    return true;
                }
                // The old digest is lowered because findOldContent compares digest strings
                // exactly.
                const std::string old = findOldContent(str(f.at(4)), str(f.at(2).toLower()));
                // When no old tree holds the old content, the job passes without trying the patch,
                // and patchesApplied is not raised.
                if (old.empty())
                    return true;
                // The patch writes into this job's own scratch file. That file is removed after
                // checking whether or not it matched.
                const mvpatch::PatchStatus status =
                    mvpatch::ApplyEnsemblePatch(old, file, scratch, mvpatch::kHeldRunsLimit, kScratch);
                if (status != mvpatch::PATCH_OK) {
                    error = lineName + ": does not apply to " + old + " (status " + std::to_string(int(status)) + ")";
                    return false;
                }
                const bool ok = matches(scratch, result.sha512, result.size, error);
                ::unlink(scratch.c_str());
                if (!ok) {
                    error = lineName + ": the patched result differs from the file line (" + error + ")";
                    return false;
                }
                // report is shared by reference among parallel jobs, so each counter increment
                // takes the lock.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++report.patchesApplied;
                return true;
            });
            continue;
        }
        ++report.fileLines;
        // A plain line only needs its served file to match; there is nothing to unpack.
        if (f.size() == 2) {
            ++report.plainLines;
            if (!isDigest(f.at(0)) || !isSize(f.at(1))) {
                problem(lineName + ": not a valid file line");
                continue;
            }
            jobs.add(lineName,
                     [=](std::string &error) { return matches(file, f.at(0), f.at(1).toULongLong(), error); });
            continue;
        }
        // A line with any other field count, or with a malformed field, is rejected here.
        if (f.size() != 5 || !isDigest(f.at(0)) || !isSize(f.at(1)) || !isDigest(f.at(2)) || !isSize(f.at(3))) {
            problem(lineName + ": not a valid file line");
            continue;
        }
        const std::string targetProblem = ReleaseTree::nameProblem(str(f.at(4)));
        if (!targetProblem.empty()) {
            problem(lineName + ": unsafe target name: " + targetProblem);
            continue;
        }
        // The key's "._lzma2_" suffix selects container unpacking. Any other five-field file is
        // treated as gzip.
        const bool container = line.key.endsWith(QLatin1String("._lzma2_"));
        jobs.add(lineName, [=](std::string &error) {
            if (!matches(file, f.at(0), f.at(1).toULongLong(), error))
                return false;
            // A proven "SERVED>RESULT" key skips unpacking once the served file has matched.
            if (m_options.proven.count(str(f.at(0) + QLatin1Char('>') + f.at(2))))
                return true;
            // Only the gzip path fills unpackError. A failed container unpack reports no further
            // reason.
            std::string unpackError;
            const bool unpacked = container ? mvpatch::UnpackContainerFile(file, scratch, UINT64_MAX, nullptr, kScratch)
                                            : gunzipReleaseFile(file, scratch, unpackError, kScratch);
            if (!unpacked) {
                error = lineName + ": does not unpack " + unpackError;
                return false;
            }
            const bool ok = matches(scratch, f.at(2), f.at(3).toULongLong(), error);
            ::unlink(scratch.c_str());
            if (!ok)
                error = lineName + ": the unpacked file differs from the line (" + error + ")";
            return ok;
        });
    }
    jobs.run(false);
    // Job errors are added only after every job has finished.
    for (const std::string &error : jobs.errors())
        problem(error);
    return true;
}

// The roots are searched in oldTrees order and the first whose file has the digest wins. Missing
// entries and anything that is not a regular file are skipped.
std::string ReleaseChecker::findOldContent(const std::string &path, const std::string &sha512)
{
    for (const std::string &root : m_options.oldTrees) {
        const std::string candidate = root + "/" + path;
        struct stat status;
        if (::lstat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        std::string hex;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_hashCache.find(candidate);
            if (it != m_hashCache.end())
                hex = it->second;
        }
        if (hex.empty() && sha512File(candidate, hex)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hashCache[candidate] = hex;
        }
        if (hex == sha512)
            return candidate;
    }
    return std::string();
}

void ReleaseChecker::showPlan(const QString &iniName)
{
    const QString installed = QString::fromStdString(m_options.installedDir);
    const QString scratch = QString::fromStdString(m_options.scratchDir) + QStringLiteral("/plan-") + iniName;
    // mkdir fails if the plan folder already exists. Because of this, a second run needs a scratch
    // folder that has been emptied.
    if (::mkdir(QFile::encodeName(scratch).constData(), 0700) != 0) {
        problem(str(scratch) + ": cannot create");
        return;
    }
    ReleasePlan plan;
    std::string error;
    // The compile flag is 1 only for the client ini.
    const int clientUpdate = iniName == ReleaseIni::clientIniName() ? 1 : 0;
    if (!plan.compile(QString::fromStdString(m_options.scratchDir) + QLatin1Char('/') + iniName, clientUpdate,
                      installed, scratch, error)) {
        problem(error);
        return;
    }
    m_plans += plan.text(iniName, installed);
}

// Collects two kinds of names per product: what each line writes into the shared temporary folder,
// and what it installs. It then checks collisions within each phase and between the phases.
void ReleaseChecker::checkNames()
{
    // What each phase puts into the shared temporary folder, and what each installs.
    struct Names {
        QHash<QString, QString> temp;
        // Every line's installed name, a name listed twice twice.
        QMultiHash<QString, QString> installed;
    };
    Names names[2];
    for (int product = 0; product < 2; ++product) {
        const ProductReport &report = m_reports[product];
        const bool updater = report.iniName == ReleaseIni::updaterIniName();
        // Reports a name claimed by two different lines. The same line claiming twice is not a
        // collision. The insert keeps the latest claimant for later comparisons.
        auto claim = [&](QHash<QString, QString> &set, const QString &name, const QString &by, const char *what) {
            const auto it = set.constFind(name);
            if (it != set.constEnd() && it.value() != by)
                problem(str(report.iniName) + ": \"" + str(name) + "\" " + what + " by both " + str(it.value()) +
                        " and " + str(by));
            set.insert(name, by);
        };
        for (const ReleaseIni::Line &line : report.ini.lines()) {
            if (ReleaseIni::isReservedSection(line.section) && !ReleaseIni::isPatchKey(line.key))
                continue;
            const QString by = QStringLiteral("[%1] %2").arg(line.section, line.key);
            const QStringList f = line.value.toString().split(QStringLiteral("::"));
            // Every line's key is written to the temporary folder under its own name. A patch
            // additionally writes an "_old" copy of its target.
            claim(names[product].temp, line.key, by, "is written to the temporary folder");
            if (ReleaseIni::isPatchKey(line.key)) {
                if (f.size() == 5)
                    claim(names[product].temp, f.at(4) + QStringLiteral("_old"),
                          QStringLiteral("the old copy of ") + f.at(4), "is written to the temporary folder");
                continue;
            }
            // The installed name is field 4 of a five-field line when that field is not empty;
            // otherwise it is the key.
            const QString installed = f.size() == 5 && !f.at(4).isEmpty() ? f.at(4) : line.key;
            names[product].installed.insert(installed, by);
            // In the updater phase, a file installed under a different name also occupies that
            // installed name in the temporary folder.
            if (updater && installed != line.key)
                claim(names[product].temp, installed, by, "is written to the temporary folder");
        }
    }
    // The client phase runs from the temporary folder the updater phase built.
    const int client = m_reports[0].iniName == ReleaseIni::clientIniName() ? 0 : 1;
    const int updater = 1 - client;
    // Each phase installs what its ini lists; the second one also finds the updater's files in place.
    for (const int product : {updater, client}) {
        std::vector<std::pair<std::string, std::string>> installed;
        // With all set, every installed entry of source is listed with its plain label. Otherwise
        // only names the phase does not install itself are listed, prefixed with the source ini.
        // For example, if the updater installs "a" and "b" and the client installs "b", the
        // client's list gets its own "b" plus the updater's "a".
        const auto add = [&](int source, bool all) {
            const QMultiHash<QString, QString> &own = names[source].installed;
            for (auto it = own.constBegin(); it != own.constEnd(); ++it) {
                if (all || !names[product].installed.contains(it.key()))
                    installed.emplace_back(str(it.key()),
                                           (all ? "" : str(m_reports[source].iniName) + " ") + str(it.value()));
            }
        };
        add(product, true);
        if (product != updater)
            add(updater, false);
        for (const std::string &text : ReleaseTree::installProblems(installed))
            problem(str(m_reports[product].iniName) + ": " + text);
    }
    // occupied holds names the updater phase leaves in the folder the client runs from: the
    // updater's installed names, both inis with their packed and signature names, and
    // "update.ini".
    QSet<QString> occupied;
    for (auto it = names[updater].installed.constBegin(); it != names[updater].installed.constEnd(); ++it)
        occupied.insert(it.key());
    for (const QString &ini : {ReleaseIni::clientIniName(), ReleaseIni::updaterIniName()}) {
        occupied.insert(ini);
        occupied.insert(ini + ReleaseIni::packedSuffix());
        occupied.insert(ini + ReleaseIni::signatureSuffix());
    }
    occupied.insert(QStringLiteral("update.ini"));
    for (auto it = names[client].temp.constBegin(); it != names[client].temp.constEnd(); ++it) {
        if (occupied.contains(it.key()))
            problem(str(ReleaseIni::clientIniName()) + ": " + str(it.value()) + " would overwrite \"" + str(it.key()) +
                    "\" in the temporary folder the updater runs from");
    }
    // An updater temporary name is reported if it starts with either ini name or equals
    // "update.ini". That prefix check also covers the packed and signature names.
    for (auto it = names[updater].temp.constBegin(); it != names[updater].temp.constEnd(); ++it) {
        if (it.key().startsWith(ReleaseIni::clientIniName()) || it.key().startsWith(ReleaseIni::updaterIniName()) ||
            it.key() == QLatin1String("update.ini"))
            problem(str(ReleaseIni::updaterIniName()) + ": " + str(it.value()) + " would overwrite \"" + str(it.key()) +
                    "\" in the temporary folder");
    }
}

// Produces one line per product that was read, followed by any plans appended by showPlan.
std::string ReleaseChecker::summary() const
{
    std::string text;
    for (const ProductReport &report : m_reports) {
        text += str(report.iniName) + ": " + std::to_string(report.fileLines) + " files (" +
                std::to_string(report.plainLines) + " plain), " + std::to_string(report.patchLines) + " patches (" +
                std::to_string(report.patchesApplied) + " applied to old content), " +
                std::to_string(report.deleteLines) + " deletions, " + std::to_string(report.commandLines) +
                " install commands\n";
    }
    return text + m_plans;
}
