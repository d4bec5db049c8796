// Benchmark driver: downloads files in parallel with DownloadTaskSpecification, polled like the engine.
#include "composedtaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "partialdownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTextStream>
#include <QTimer>

namespace {

// Composed task whose execute starts every subtask at once. It has no parent and a weight of 1.0.
class AllAtOnce : public ComposedTaskSpecification
{
public:
    explicit AllAtOnce(int n) : ComposedTaskSpecification(n, nullptr, 1.0) {}
    void execute() override { startSubtasks(); }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name plus BASE_URL, VERSION, OUT_DIR and at least one NAME make five arguments.
    // With fewer, it prints usage and exits with 2.
    if (args.size() < 5) {
        QTextStream(stderr) << "usage: [MV3_BENCH_KEEP_PARTIAL=1] benchdownload BASE_URL VERSION OUT_DIR NAME...\n"
                               "  downloads BASE_URL/VERSION/NAME for every NAME at once into OUT_DIR\n";
        return 2;
    }
    // A trailing slash is added when missing, so BASE_URL/VERSION/NAME joins correctly.
    Configuration::s_updateImageUrl =
        args.at(1).endsWith(QLatin1Char('/')) ? args.at(1) : args.at(1) + QLatin1Char('/');
    const int version = args.at(2).toInt();
    const QDir out(args.at(3));
    const QStringList names = args.mid(4);

    QNetworkAccessManager manager;
    AllAtOnce parent(names.size());
    // With MV3_BENCH_KEEP_PARTIAL set, partial files stay in OUT_DIR for a later run, as a
    // session folder keeps them.
    const bool keep = qEnvironmentVariableIsSet("MV3_BENCH_KEEP_PARTIAL");
    for (const QString &name : names) {
        // Only the last path component of NAME is used as the output file name. Each download gets
        // 1/n of the progress weight.
        auto *task = new DownloadTaskSpecification(&manager, name, version, out.filePath(QFileInfo(name).fileName()),
                                                   -1, 1.0 / names.size(), &parent);
        if (keep)
            task->keepAcrossRuns(PartialDownload(out.path(), name, QByteArray(), -1));
        parent.addSubTask(task);
    }
    // Progress lines starting with "Downloading" are dropped, so only other messages reach stderr.
    QObject::connect(&parent, &TaskSpecification::message, [](const QString &text) {
        if (!text.startsWith(QLatin1String("Downloading")))
            QTextStream(stderr) << text << Qt::endl;
    });
    // The engine's statistics poll, which also drives the stall detection.
    QTimer poll;
    // The values are discarded; the call is made every second for its side effect on stall
    // detection.
    QObject::connect(&poll, &QTimer::timeout, [&parent] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        parent.getDownloadStatus(done, total, speed, downloading);
    });
    poll.start(1000);

    QElapsedTimer clock;
    // The result stays 1 unless finished fires. Canceled only quits.
    int result = 1;
    QObject::connect(&parent, &TaskSpecification::finished, [&] {
        result = 0;
        app.quit();
    });
    QObject::connect(&parent, &TaskSpecification::canceled, &app, &QCoreApplication::quit);
    clock.start();
    // Deferring execute until the event loop runs ensures every connection is made and the clock
    // is running first.
    QTimer::singleShot(0, &parent, [&parent] { parent.execute(); });
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    // Throughput is counted from the output files' sizes, and a missing file counts as 0. For
    // example, 50000000 bytes in 2 s prints 25 MB/s.
    qint64 bytes = 0;
    for (const QString &name : names)
        bytes += QFileInfo(out.filePath(QFileInfo(name).fileName())).size();
    QTextStream(stdout) << bytes << " bytes in " << seconds << " s, " << bytes / seconds / 1e6 << " MB/s" << Qt::endl;
    return result;
}
