// Defines ReleaseToolRun by starting the publisher tool with QProcess.
#include "releasetoolrun.h"

#include "testkeys.h"

#include <QProcess>

ReleaseToolRun ReleaseToolRun::run(const QStringList &args, const QProcessEnvironment &env)
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(TestKeys::releaseTool(), args);
    ReleaseToolRun r;
    // A tool that fails to start, runs past 300000 ms (five minutes) or crashes returns r as
    // constructed, with exitCode -1 and empty out and err, so callers cannot tell these cases
    // apart.
    if (!tool.waitForFinished(300000) || tool.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = tool.exitCode();
    r.out = tool.readAllStandardOutput();
    r.err = tool.readAllStandardError();
    return r;
}
