// Plan compilation driver for scripts/bench-plan.sh: compiles the product ini in a temporary directory.
#include "configuration.h"
#include "makedownloadreplacelistfunc.h"
#include "updateplan.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

// Quiet: the compiler's debug lines would otherwise dominate the timing.
static void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: benchplan TEMP_DIR INSTALL_DIR CLIENT_UPDATE(0|1)\n");
        return 2;
    }
    qInstallMessageHandler(dropMessage);
    Configuration config;
    config.m_tempDir = QString::fromLocal8Bit(argv[1]);
    config.m_installDir = QString::fromLocal8Bit(argv[2]);
    config.m_clientUpdate = QByteArray(argv[3]).toInt();
    UpdatePlan plan;
    MakeDownloadReplaceListFunc func(&config, &plan);
    const bool ok = func.run();
    QTextStream(stdout) << (ok ? "compiled" : "failed") << ": " << plan.downloads.size() << " downloads, "
                        << plan.replacements.size() << " replacements\n";
    return ok ? 0 : 1;
}
