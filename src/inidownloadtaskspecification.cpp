// Defines IniDownloadTaskSpecification: the child layouts, reuse of leftovers and the verdict.
#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "productini.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

// Both manager and config are kept as plain pointers and read again later by makeSubtasksAndStart
// and removeProductIniFiles, so they must outlive this task.
IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), manager(manager), config(config)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = ProductIni::fileName(config->m_clientUpdate);
    const QString packed = ini + ProductIni::packedSuffix();
    const QString signature = ini + ProductIni::signatureSuffix();
    const QString dir = config->m_tempDir + QLatin1Char('/');
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    // The check's weight shrinks by what the downloads take: with both files present it gets 1.0,
    // with only the ini missing 0.6667, with only the signature missing 0.6667, and with both
    // missing 0.6667 - 0.3333 = 0.3334.
    qreal checkWeight = 1.0;
    // A leftover product ini is reused, but never without the signature check below.
    if (!QFileInfo::exists(dir + ini)) {
        qDebug() << "Requesting" << packed;
        auto *download =
            new DownloadTaskSpecification(manager, packed, config->m_version, dir + packed, -1, 0.3333, this);
        // The packed ini is fetched before anything can vouch for it, so its size is bounded
        // already at download.
        download->setSizeLimit(ProductIni::kMaxPackedSize);
        addSubTask(download);
        // A null journal means the temporary ini files are not journalled for rollback; a failed
        // unpack is cleaned up by onUnpackEnded instead.
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, 1.0);
        unpack->setMaxSize(ProductIni::kMaxFileSize);
        connect(unpack, &TaskSpecification::canceled, this, &IniDownloadTaskSpecification::onUnpackEnded);
        addSubTask(unpack);
        checkWeight = 0.6667;
    }
    // The signature is looked up on its own, so a leftover signature is reused even when the ini
    // itself is fetched anew.
    if (!QFileInfo::exists(dir + signature)) {
        qDebug() << "Requesting" << signature;
        auto *download =
            new DownloadTaskSpecification(manager, signature, config->m_version, dir + signature, -1, 0.3333, this);
        download->setSizeLimit(ProductIni::kMaxSignatureSize);
        addSubTask(download);
        checkWeight -= 0.3333;
    }
    auto *check = new CheckSignatureTaskSpecification(dir + ini, QString(), true, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    // The child tasks are added in this order: packed download, unpack, signature download, check.
    state = Running;
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    // A pass needs nothing here; only a failure takes over the task's verdict.
    if (pass)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // The files go before the failure is reported, so a failed ini is never found and reused as a
    // leftover next time.
    removeProductIniFiles();
    // The check child's own end follows and must not decide a second time.
    m_ChildStopped = true;
    m_DoneReported = true;
    setFailed();
}

void IniDownloadTaskSpecification::onUnpackEnded(TaskSpecification *task)
{
    // The canceled signal is connected, but only the Failed state removes the files; any other
    // ending keeps them.
    if (task->state == Failed)
        removeProductIniFiles();
}

void IniDownloadTaskSpecification::removeProductIniFiles()
{
    const QString ini = config->m_tempDir + QLatin1Char('/') + ProductIni::fileName(config->m_clientUpdate);
    // Missing files are skipped, and a removal that fails is only logged, not reported as an
    // error.
    for (const QString &path : {ini, ini + ProductIni::packedSuffix(), ini + ProductIni::signatureSuffix()}) {
        if (QFile::exists(path) && !QFile::remove(path))
            qDebug() << "Could not remove" << path;
    }
}

void IniDownloadTaskSpecification::reset()
{
    // The old children are deleted first, so that the next makeSubtasksAndStart builds a fresh set
    // instead of adding to the previous one.
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
