// mv3-release, the publisher's command-line tool: keys, signatures and digests for releases.
#include "publisherkeys.h"
#include "releasebuilder.h"
#include "releasecache.h"
#include "releasechecker.h"
#include "releasefiles.h"

#include "UpdateMessage.pb.h"
#include "files.h"

#include "channelstatement.h"
#include "crypto.h"
#include "sha512.h"
#include "updatechecker.h"
#include "updateserverclient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringList>
#include <QTextStream>

#include <QTemporaryDir>

#include <cstdio>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace publisherkeys;

namespace {

const char kUsage[] =
    "usage: mv3-release --version | --help\n"
    "       mv3-release keygen [--out DIR] [--force]\n"
    "         writes DIR/publisher.key (private, keep it secret) and DIR/publisher.pub;\n"
    "         DIR is created private when missing; --force replaces existing keys\n"
    "       mv3-release sign [--key PRIVATE_KEY] FILE...\n"
    "         writes FILE.sig next to each FILE (key default: $MV3_RELEASE_KEY)\n"
    "       mv3-release verify FILE...\n"
    "         checks FILE.sig against the key compiled into this build\n"
    "       mv3-release sha512 FILE...\n"
    "       mv3-release build --version N --client DIR --updater DIR\n"
    "                         [--previous OLD_CLIENT_DIR[:OLD_UPDATER_DIR]]... [--key PRIVATE_KEY]\n"
    "                         [--pub PUBLIC_KEY] --out SERVER_DIR [--force] [--jobs N] [--no-check] [--quiet]\n"
    "                         [--cache CACHE_DIR [--shard K/N | --assemble N]]\n"
    "         writes the signed, patched version folder SERVER_DIR/N (SERVER_DIR is created when missing)\n"
    "         and shows its progress on standard error unless --quiet; --cache reuses the containers\n"
    "         and patches of earlier builds; --shard K/N makes only share K of them into the cache,\n"
    "         --assemble N builds the version folder once all N shards have finished\n"
    "       mv3-release cache prune CACHE_DIR --keep-days N\n"
    "         removes the cache entries no build used for N days\n"
    "       mv3-release channels [--stable N[:TEXT]] [--beta N[:TEXT]] [--alpha N[:TEXT]] [--license-id N]\n"
    "                            [--key PRIVATE_KEY]... [--valid-days N] --out SERVER_DIR\n"
    "         writes the version server's answer SERVER_DIR/mv3-client-2 for one channel or more and,\n"
    "         with a key (default: $MV3_RELEASE_KEY), its signed statement mv3-client-2.statement\n"
    "       mv3-release channels --refresh [--key PRIVATE_KEY]... [--valid-days N] --out SERVER_DIR\n"
    "         signs the answer already in SERVER_DIR anew\n"
    "       mv3-release check VERSION_DIR --pub PUBLIC_KEY [--previous DIR]... [--against INSTALLED_DIR]\n"
    "                         [--jobs N]\n"
    "         verifies a version folder as the updater reads it; --against shows the plan\n"
    "         the updater would compile for that installation\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

QTextStream &err()
{
    // A single stream serves every error message; Qt::endl flushes it after each line.
    static QTextStream s(stderr);
    return s;
}

int fail(const QString &text)
{
    err() << "mv3-release: " << text << Qt::endl;
    return 1;
}

int usageError()
{
    err() << kUsage;
    return 2;
}

// A usage error that one line explains better than the whole usage text.
int usageError(const QString &text)
{
    err() << "mv3-release: " << text << Qt::endl;
    return 2;
}

// Takes "--name value" out of args; false when the option lacks its value.
bool takeOption(QStringList &args, const QString &name, QString &value)
{
    // An absent option returns true and leaves value alone, so callers set defaults beforehand.
    // Only the first occurrence is taken. Example: for "--out a --out b", "--out b" stays in args,
    // and the caller's check for leftover arguments then reports a usage error. A name that is the
    // last argument has no value and returns false.
    const int i = args.indexOf(name);
    if (i < 0)
        return true;
    if (i + 1 >= args.size())
        return false;
    value = args.at(i + 1);
    args.erase(args.begin() + i, args.begin() + i + 2);
    return true;
}

// Any entry counts, a dangling link included: a key is never written where something already is.
bool entryExists(const std::string &path)
{
    struct stat status;
    // lstat does not follow a link, so a link pointing nowhere still counts.
    return ::lstat(path.c_str(), &status) == 0;
}

int keygen(QStringList args)
{
    QString dir = QStringLiteral("."), scheme = QStringLiteral("rsa1024-sha1");
    const bool force = args.removeAll(QStringLiteral("--force")) > 0;
    if (!takeOption(args, QStringLiteral("--out"), dir) || !takeOption(args, QStringLiteral("--scheme"), scheme) ||
        !args.isEmpty())
        return usageError();
    const int bits = schemeBits(scheme.toStdString());
    if (bits == 0)
        return fail(QStringLiteral("unknown key scheme \"%1\" (rsa1024-sha1 or rsa3072-sha256)").arg(scheme));
    // A folder made here holds a private key: nobody else may look into it.
    if (!QFileInfo(dir).isDir() &&
        (!QDir().mkpath(QFileInfo(dir).absolutePath()) || ::mkdir(QFile::encodeName(dir).constData(), 0700) != 0))
        return fail(QStringLiteral("cannot create %1").arg(dir));
    const std::string priv = QDir(dir).filePath(QStringLiteral("publisher.key")).toStdString();
    const std::string pub = QDir(dir).filePath(QStringLiteral("publisher.pub")).toStdString();
    // Both names are checked before any key is generated, so a refusal writes neither file.
    for (const std::string &path : {priv, pub}) {
        if (!force && entryExists(path))
            return fail(QStringLiteral("%1 exists; refusing to replace a key (--force replaces it)")
                            .arg(QString::fromStdString(path)));
    }
    Bytes privDer, pubDer;
    std::string error;
    if (!generate(privDer, pubDer, error, bits) || !writeFile(priv, privDer, true, error, force) ||
        !writeFile(pub, pubDer, false, error, force))
        return fail(QString::fromStdString(error));
    // On success, both paths are printed on standard output, private key first.
    QTextStream(stdout) << QString::fromStdString(priv) << "\n" << QString::fromStdString(pub) << "\n";
    return 0;
}

int signFiles(QStringList args)
{
    // The environment supplies the default key, and --key replaces it.
    QString keyPath = qEnvironmentVariable("MV3_RELEASE_KEY");
    if (!takeOption(args, QStringLiteral("--key"), keyPath) || args.isEmpty())
        return usageError();
    if (keyPath.isEmpty())
        return fail(QStringLiteral("no key: pass --key or set MV3_RELEASE_KEY"));
    Bytes key;
    std::string error;
    if (!readFile(keyPath.toStdString(), key, error))
        return fail(QString::fromStdString(error));
    // The key is read once for every file. The first failing file ends the run, and the .sig files
    // already written stay in place.
    for (const QString &file : qAsConst(args)) {
        Bytes data, signature;
        if (!readFile(file.toStdString(), data, error) || !sign(key, data, signature, error) ||
            !writeFile((file + QStringLiteral(".sig")).toStdString(), signature, false, error))
            return fail(QStringLiteral("%1: %2").arg(file, QString::fromStdString(error)));
    }
    return 0;
}

// Signed files are small (a product ini and its signature); the updater refuses larger ones too.
const size_t kMaxSignedFileSize = 64 * 1024 * 1024;

bool verifyFile(const QString &file, std::string &error)
{
    Bytes data, signature;
    if (!readFile(file.toStdString(), data, error) ||
        !readFile((file + QStringLiteral(".sig")).toStdString(), signature, error))
        return false;
    // The size limit is checked after both files are read; any larger file is refused before
    // verification.
    if (data.size() > kMaxSignedFileSize) {
        error = "too large for a signed file";
        return false;
    }
    try {
        // A plain false means the signature does not match and leaves error empty. A
        // crypt_exception becomes the message instead.
        return verifyWithBuildKey(data.data(), data.size(), signature.data(), signature.size());
    } catch (const crypt_exception &e) {
        error = e.what();
        return false;
    }
}

int verifyFiles(const QStringList &args)
{
    if (args.isEmpty())
        return usageError();
    // Every file is checked and reported even after a failure; the exit status is 1 if any file is
    // invalid.
    int result = 0;
    for (const QString &file : args) {
        std::string error;
        const bool valid = verifyFile(file, error);
        QTextStream(stdout) << file << ": " << (valid ? "valid" : "INVALID") << "\n";
        if (!error.empty())
            err() << "mv3-release: " << file << ": " << QString::fromStdString(error) << Qt::endl;
        if (!valid)
            result = 1;
    }
    return result;
}

int sha512Files(const QStringList &args)
{
    if (args.isEmpty())
        return usageError();
    QTextStream out(stdout);
    for (const QString &file : args) {
        QString hex;
        // The first unreadable file ends the command, after the lines for earlier files have been
        // printed.
        if (Sha512::hashFile(file, hex) != Sha512::Ok)
            return fail(QStringLiteral("could not read file %1 correctly").arg(file));
        // Hash, two spaces, then the name: the line format of sha512sum.
        out << hex << "  " << file << "\n";
    }
    return 0;
}

std::string path(const QString &text)
{
    // encodeName gives the bytes the file system expects for this name, for the std::string file
    // functions.
    return QFile::encodeName(text).toStdString();
}

// Takes every "--name value" out of args; false when one lacks its value.
bool takeOptions(QStringList &args, const QString &name, QStringList &values)
{
    for (;;) {
        QString value;
        const int before = args.size();
        if (!takeOption(args, name, value))
            return false;
        // A pass that removes nothing ends the loop. Each pass takes the first occurrence, so
        // values keep their command-line order. Example: "--previous a --previous b" gives [a, b].
        if (args.size() == before)
            return true;
        values << value;
    }
}

bool takeFlag(QStringList &args, const QString &name)
{
    // removeAll takes every occurrence, so a repeated flag is accepted.
    return args.removeAll(name) > 0;
}

bool takeJobs(QStringList &args, unsigned &jobs)
{
    QString text;
    if (!takeOption(args, QStringLiteral("--jobs"), text))
        return false;
    // Without --jobs, jobs keeps the caller's preset value; a non-number or a value over 1024
    // fails.
    bool ok = true;
    if (!text.isEmpty())
        jobs = text.toUInt(&ok);
    return ok && jobs <= 1024;
}

bool readPublicKey(const QString &file, QByteArray &der, QString &error)
{
    Bytes bytes;
    std::string reason;
    // The key must read and check as a public key before it is passed on as DER bytes.
    if (!readFile(path(file), bytes, reason) || !checkPublicKey(bytes, reason)) {
        error = QStringLiteral("%1: %2").arg(file, QString::fromStdString(reason));
        return false;
    }
    der = QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    return true;
}

const unsigned kMaxShards = 10000;

bool parseShardCount(const QString &text, unsigned &count)
{
    bool ok = false;
    count = text.toUInt(&ok);
    // Shard counts run from 1 to kMaxShards; 0 and non-numbers fail.
    return ok && count >= 1 && count <= kMaxShards;
}

// "K/N": share K of N.
bool parseShard(const QString &text, unsigned &shard, unsigned &shards)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    bool ok = false;
    shard = text.left(slash).toUInt(&ok);
    // Example: "3/8" gives shard 3 of 8. "9/8" fails because K exceeds N, and "/8" or "8" fail
    // because no number stands before a slash.
    return slash > 0 && ok && parseShardCount(text.mid(slash + 1), shards) && shard >= 1 && shard <= shards;
}

int build(QStringList args)
{
    ReleaseBuilder::Options options;
    QString version, client, updater, key = qEnvironmentVariable("MV3_RELEASE_KEY"), pub, out, cache, shard, assemble;
    QStringList previous;
    // The flags are removed first, so none of them is left over for the final args.isEmpty()
    // check.
    options.force = takeFlag(args, QStringLiteral("--force"));
    options.verify = !takeFlag(args, QStringLiteral("--no-check"));
    const bool quiet = takeFlag(args, QStringLiteral("--quiet"));
    // Options can come in any order. A word left over after all of them are taken, or a missing
    // version, client, updater or out, is a usage error.
    if (!takeOption(args, QStringLiteral("--version"), version) ||
        !takeOption(args, QStringLiteral("--client"), client) ||
        !takeOption(args, QStringLiteral("--updater"), updater) || !takeOption(args, QStringLiteral("--key"), key) ||
        !takeOption(args, QStringLiteral("--pub"), pub) || !takeOption(args, QStringLiteral("--out"), out) ||
        !takeOptions(args, QStringLiteral("--previous"), previous) || !takeJobs(args, options.threads) ||
        !takeOption(args, QStringLiteral("--cache"), cache) || !takeOption(args, QStringLiteral("--shard"), shard) ||
        !takeOption(args, QStringLiteral("--assemble"), assemble) || !args.isEmpty() || version.isEmpty() ||
        client.isEmpty() || updater.isEmpty() || out.isEmpty())
        return usageError();
    if ((!shard.isEmpty() || !assemble.isEmpty()) && cache.isEmpty())
        return usageError(QStringLiteral("--shard and --assemble work through a cache: give --cache"));
    if (!shard.isEmpty() && !assemble.isEmpty())
        return usageError(QStringLiteral("a run is either a shard (--shard) or the assembly (--assemble)"));
    if (!shard.isEmpty() && !parseShard(shard, options.shard, options.shards))
        return usageError(
            QStringLiteral("--shard: expected K/N with 1 <= K <= N <= %1, not \"%2\"").arg(kMaxShards).arg(shard));
    if (!assemble.isEmpty() && !parseShardCount(assemble, options.assembleShards))
        return usageError(QStringLiteral("--assemble: expected the number of shards, 1 to %1, not \"%2\"")
                              .arg(kMaxShards)
                              .arg(assemble));
    options.cacheDir = cache.isEmpty() ? std::string() : path(cache);
    // A key is demanded whenever options.shards is 0; a parsed --shard sets it to at least 1, so a
    // shard run may go without one.
    if (key.isEmpty() && options.shards == 0)
        return fail(QStringLiteral("no key: pass --key or set MV3_RELEASE_KEY"));
    bool number = false;
    // The whole text must be a number: "12a" fails.
    options.version = version.toLongLong(&number);
    if (!number)
        return fail(QStringLiteral("the version must be a number, not \"%1\"").arg(version));
    options.clientDir = path(client);
    options.updaterDir = path(updater);
    options.keyPath = path(key);
    options.publicKeyPath = pub.isEmpty() ? std::string() : path(pub);
    options.outDir = path(out);
    for (const QString &entry : qAsConst(previous)) {
        // The split is at the first colon. Example: "v41/client:v41/updater" gives both folders,
        // while "v41/client" leaves the updater empty.
        const int colon = entry.indexOf(QLatin1Char(':'));
        ReleaseBuilder::Previous old;
        old.client = path(colon < 0 ? entry : entry.left(colon));
        old.updater = colon < 0 ? std::string() : path(entry.mid(colon + 1));
        options.previous.push_back(old);
    }
    // --quiet wins. Otherwise, a terminal on standard error (fd 2) gets the redrawn status line,
    // and anything else gets one line per file.
    options.progress = quiet         ? ReleaseBuilder::Options::Progress::None
                       : ::isatty(2) ? ReleaseBuilder::Options::Progress::Terminal
                                     : ReleaseBuilder::Options::Progress::Lines;
    // The server folder is made before the builder runs.
    if (!QDir().mkpath(out))
        return fail(QStringLiteral("cannot create %1").arg(out));
    ReleaseBuilder builder(options);
    std::string error;
    if (!builder.run(error))
        return fail(QString::fromStdString(error));
    // A shard run prints only its report. Other runs print the version folder, a blank line and
    // the summary.
    if (options.shards > 0) {
        QTextStream(stdout) << QString::fromStdString(builder.shardReport());
        return 0;
    }
    QTextStream(stdout) << QString::fromStdString(builder.versionDir()) << "\n\n"
                        << QString::fromStdString(builder.summary());
    return 0;
}

int cache(QStringList args)
{
    QString days;
    // The size test comes first, so takeFirst never sees an empty list. Exactly "prune", one
    // folder and "--keep-days N" are allowed, the last two in either order. Example: "prune
    // --keep-days 30 /c" leaves "/c" as the folder.
    if (args.size() != 4 || args.takeFirst() != QLatin1String("prune") ||
        !takeOption(args, QStringLiteral("--keep-days"), days) || args.size() != 1)
        return usageError();
    bool ok = false;
    const unsigned keepDays = days.toUInt(&ok);
    // Any whole number from 0 to 100000 is accepted.
    if (!ok || keepDays > 100000)
        return usageError(QStringLiteral("--keep-days: expected a number of days, not \"%1\"").arg(days));
    std::string report, error;
    if (!ReleaseCache::prune(path(args.first()), keepDays, report, error))
        return fail(QString::fromStdString(error));
    QTextStream(stdout) << QString::fromStdString(report);
    return 0;
}

int check(QStringList args)
{
    ReleaseChecker::Options options;
    QString pub, against;
    QStringList previous;
    // Exactly one argument must remain after the options: the version folder. --pub is required.
    if (!takeOption(args, QStringLiteral("--pub"), pub) || !takeOptions(args, QStringLiteral("--previous"), previous) ||
        !takeOption(args, QStringLiteral("--against"), against) || !takeJobs(args, options.threads) ||
        args.size() != 1 || pub.isEmpty())
        return usageError();
    QString error;
    if (!readPublicKey(pub, options.publicKey, error))
        return fail(error);
    options.versionDir = path(args.first());
    for (const QString &dir : qAsConst(previous))
        options.oldTrees.push_back(path(dir));
    if (!against.isEmpty()) {
        if (!QFileInfo(against).isDir())
            return fail(QStringLiteral("%1: not a folder").arg(against));
        // The patches the plan picks must apply to what is installed.
        options.installedDir = path(QFileInfo(against).absoluteFilePath());
        // The installed folder also joins the old trees, so patches from it are checked along with
        // the others.
        options.oldTrees.push_back(options.installedDir);
    }
    // QTemporaryDir removes the folder when scratch goes out of scope, after the checker has
    // finished.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail(QStringLiteral("cannot create a temporary folder"));
    options.scratchDir = path(scratch.path());
    options.progress = ::isatty(2);
    ReleaseChecker checker(options);
    const bool ok = checker.run();
    QTextStream out(stdout);
    // The summary is printed even when the check fails; problems go to standard error, and "OK"
    // only follows success.
    out << QString::fromStdString(checker.summary());
    for (const std::string &problem : checker.problems())
        err() << "mv3-release: " << QString::fromStdString(problem) << Qt::endl;
    if (!ok)
        return 1;
    out << "OK\n";
    return 0;
}

// The window shows the text on one line; a line break or control character would garble it.
bool isShownOnOneLine(const QString &text)
{
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        // Other_Control covers characters such as line feed and tab, while the two separator
        // categories are U+2028 and U+2029.
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

// "42" or "42:Text shown to players".
bool parseChannel(const QString &text, int &number, QString &display)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    bool ok = false;
    const qlonglong value = (colon < 0 ? text : text.left(colon)).toLongLong(&ok);
    // 0x7FFFFFFF is the largest int, so the cast below cannot overflow; zero and negative numbers
    // fail.
    if (!ok || value <= 0 || value > 0x7FFFFFFF)
        return false;
    number = int(value);
    // Example: "42:Summer update" gives 42 and "Summer update", and "42" alone shows as "42".
    // "42:" fails because its text is empty.
    display = colon < 0 ? QString::number(value) : text.mid(colon + 1);
    return !display.isEmpty();
}

// Signs the answer at answerPath into answerPath + ".statement", valid for validDays from made,
// once per key (two while the publisher key is being changed).
int writeStatement(const std::string &answerPath, const QStringList &keyPaths, qint64 made, qint64 validDays)
{
    Bytes answer;
    std::string error;
    if (!readFile(answerPath, answer, error))
        return fail(QString::fromStdString(error));
    // The size limit is checked before parsing.
    if (answer.size() > size_t(ChannelStatement::kMaxAnswerSize))
        return fail(QStringLiteral("%1: larger than the %2 bytes an updater accepts")
                        .arg(QString::fromStdString(answerPath))
                        .arg(ChannelStatement::kMaxAnswerSize));
    // Signing bytes that no updater can read would only make them look trustworthy.
    VersionQueryResult parsed;
    // A non-zero result from parseVersions counts as failure, as does an answer with no channel in
    // it.
    if (parseVersions(reinterpret_cast<const char *>(answer.data()), answer.size(), parsed) != 0 ||
        parsed.channelNames.empty())
        return fail(QStringLiteral("%1: not a version answer with a channel; write it with --stable, --beta or --alpha")
                        .arg(QString::fromStdString(answerPath)));
    const QByteArray signedPart = ChannelStatement::signedPart(
        QByteArray(reinterpret_cast<const char *>(answer.data()), int(answer.size())), made, made + validDays * 86400);
    QList<QByteArray> signatures;
    // Each key signs the same signed part. The first key that fails ends the command before
    // anything is written.
    for (const QString &keyPath : keyPaths) {
        Bytes key, signature;
        if (!readFile(path(keyPath), key, error) ||
            !sign(key, Bytes(signedPart.begin(), signedPart.end()), signature, error))
            return fail(QStringLiteral("%1: %2").arg(keyPath, QString::fromStdString(error)));
        signatures << QByteArray(reinterpret_cast<const char *>(signature.data()), int(signature.size()));
    }
    const QByteArray statement = ChannelStatement::compose(signedPart, signatures);
    const std::string target = answerPath + UpdateChecker::statementSuffix().toStdString();
    // A write that stores fewer bytes than the statement holds counts as failure.
    if (mvpatch::WriteWholeFile(target, reinterpret_cast<const uint8_t *>(statement.constData()),
                                size_t(statement.size()), 0644) != size_t(statement.size()))
        return fail(QStringLiteral("%1: cannot write").arg(QString::fromStdString(target)));
    QTextStream(stdout) << QString::fromStdString(target) << "\n";
    return 0;
}

int channels(QStringList args)
{
    QString out, license = QStringLiteral("0");
    QString days = QStringLiteral("7"), made;
    QStringList keys;
    QStringList given[3];
    const char *names[3] = {"stable", "beta", "alpha"};
    for (int i = 0; i < 3; ++i) {
        const QString option = QStringLiteral("--") + QLatin1String(names[i]);
        if (!takeOptions(args, option, given[i]))
            return usageError();
        // A channel given twice is a usage error that names the option and its count.
        if (given[i].size() > 1)
            return usageError(
                QStringLiteral("%1 is given %2 times; a channel has one version").arg(option).arg(given[i].size()));
    }
    const bool refresh = takeFlag(args, QStringLiteral("--refresh"));
    const bool noChannel = given[0].isEmpty() && given[1].isEmpty() && given[2].isEmpty();
    // Any of these options may be missing and keep its default: license "0", validity 7 days, and
    // --made meaning now.
    if (!takeOption(args, QStringLiteral("--out"), out) || !takeOption(args, QStringLiteral("--license-id"), license) ||
        !takeOptions(args, QStringLiteral("--key"), keys) || !takeOption(args, QStringLiteral("--valid-days"), days) ||
        !takeOption(args, QStringLiteral("--made"), made) || !args.isEmpty() || out.isEmpty())
        return usageError();
    if (noChannel && !refresh)
        return usageError(QStringLiteral("no channel: give --stable, --beta or --alpha, or --refresh to sign the "
                                         "answer already written"));
    if (!noChannel && refresh)
        return usageError(QStringLiteral("--refresh signs the answer already written and takes no channel"));
    bool ok = false;
    const qint64 validDays = days.toLongLong(&ok);
    if (!ok || validDays < 1 || validDays > 366)
        return fail(QStringLiteral("--valid-days: expected 1 to 366 days, not \"%1\"").arg(days));
    // When --made is empty, ok still holds true from the --valid-days parse, since a failed parse
    // returned above; negative times are refused.
    const qint64 madeTime = made.isEmpty() ? QDateTime::currentSecsSinceEpoch() : made.toLongLong(&ok);
    if (!ok || madeTime < 0 || madeTime > 99999999999LL)
        return fail(QStringLiteral("--made: expected seconds since 1970, not \"%1\"").arg(made));
    // As for the other signing commands; a cron job sets it rather than naming the key.
    if (keys.isEmpty() && !qEnvironmentVariableIsEmpty("MV3_RELEASE_KEY"))
        keys << qEnvironmentVariable("MV3_RELEASE_KEY");
    // Without a key a refresh has nothing to do. A fresh answer without a key is still written,
    // and a note follows below.
    if (refresh && keys.isEmpty())
        return fail(QStringLiteral("no key: pass --key or set MV3_RELEASE_KEY"));
    // The answer always has this name. Nothing here creates the out folder.
    const std::string target = path(out) + "/mv3-client-2";
    if (!refresh) {
        com::morvane::update::Versions versions;
        // toInt fails above 2147483647, and negative numbers are refused here, matching the range
        // in the message.
        const int licenseId = license.toInt(&ok);
        if (!ok || licenseId < 0)
            return fail(
                QStringLiteral("--license-id: expected a number from 0 to 2147483647, not \"%1\"").arg(license));
        versions.set_licenseagreementid(licenseId);
        // Channels are added in the fixed order stable, beta, alpha, whatever their order on the
        // command line.
        for (int i = 0; i < 3; ++i) {
            if (given[i].isEmpty())
                continue;
            int number = 0;
            QString display;
            if (!parseChannel(given[i].first(), number, display))
                return fail(QStringLiteral("--%1: expected a version from 1 to 2147483647, optionally followed by "
                                           "\":TEXT\", not \"%2\"")
                                .arg(QLatin1String(names[i]), given[i].first()));
            if (!isShownOnOneLine(display))
                return fail(QStringLiteral("--%1: the text shown to players may not hold line breaks or other control "
                                           "characters")
                                .arg(QLatin1String(names[i])));
            com::morvane::update::Channel *channel = versions.add_channels();
            channel->set_name(names[i]);
            channel->set_version_number(number);
            channel->set_version_string(display.toStdString());
        }
        std::string bytes;
        if (!versions.SerializeToString(&bytes))
            return fail(QStringLiteral("cannot encode the answer"));
        // The size is checked before writing, so an answer that is too large leaves any earlier
        // file unchanged.
        if (bytes.size() > size_t(ChannelStatement::kMaxAnswerSize))
            return fail(QStringLiteral("the answer would be %1 bytes, more than the %2 an updater reads: shorten the "
                                       "texts shown to players")
                            .arg(bytes.size())
                            .arg(ChannelStatement::kMaxAnswerSize));
        if (mvpatch::WriteWholeFile(target, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0644) !=
            bytes.size())
            return fail(QStringLiteral("%1: cannot write").arg(QString::fromStdString(target)));
        QTextStream(stdout) << QString::fromStdString(target) << "\n";
    }
    // Reached only for a fresh answer, since a refresh has a key by now. The answer stays written
    // without a statement, and the run still succeeds.
    if (keys.isEmpty()) {
        err() << "mv3-release: no key given: no channel statement written" << Qt::endl;
        return 0;
    }
    // On a refresh, writeStatement reads the answer already in the folder and signs it with the
    // new time window.
    return writeStatement(target, keys, madeTime, validDays);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The updater's classes that check and plan write their debug lines for its log file.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QStringList args = app.arguments().mid(1);
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    // --version and --help work only alone. With extra words they fall through to the usage error
    // at the end.
    if (command == QLatin1String("--version") && args.isEmpty()) {
        QTextStream(stdout) << "mv3-release " << MV3_TOOLS_VERSION << "\n";
        return 0;
    }
    if (command == QLatin1String("--help") && args.isEmpty()) {
        QTextStream(stdout) << kUsage;
        return 0;
    }
    // sha512 and cache run before init(), so they still work when init fails.
    if (command == QLatin1String("sha512"))
        return sha512Files(args);
    if (command == QLatin1String("cache"))
        return cache(args);
    // Every command from here on needs init() to have succeeded.
    std::string error;
    if (!init(error))
        return fail(QString::fromStdString(error));
    if (command == QLatin1String("verify"))
        return verifyFiles(args);
    if (command == QLatin1String("keygen"))
        return keygen(args);
    if (command == QLatin1String("sign"))
        return signFiles(args);
    if (command == QLatin1String("build"))
        return build(args);
    if (command == QLatin1String("check"))
        return check(args);
    if (command == QLatin1String("channels"))
        return channels(args);
    // An unknown or missing command gets the usage text and exit code 2.
    return usageError();
}
