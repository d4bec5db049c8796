// Declares ReleaseToolRun: one run of the publisher tool as a child process and what it printed.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

class ReleaseToolRun
{
public:
    // Runs the tool to its end; a build packs and diffs, so it gets minutes, not seconds.
    static ReleaseToolRun run(const QStringList &args,
                              const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // -1 when the tool did not end normally.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
