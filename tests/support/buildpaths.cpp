// Defines BuildPaths from the paths the build gives this file.
#include "buildpaths.h"

QString BuildPaths::updateProgram()
{
    // Each macro must expand to a quoted string literal, or QStringLiteral fails to compile; the
    // path comes back exactly as the build passed it, with no check that it exists.
    return QStringLiteral(MV3_UPDATE_PROGRAM);
}

QString BuildPaths::dialogPilotPluginPath()
{
    return QStringLiteral(MV3_DIALOG_PILOT_PLUGIN_PATH);
}

QString BuildPaths::translationsDir()
{
    return QStringLiteral(MV3_TRANSLATIONS_DIR);
}

QString BuildPaths::keyTool()
{
    return QStringLiteral(MV3_KEY_TOOL);
}

QString BuildPaths::releaseTool()
{
    return QStringLiteral(MV3_RELEASE_TOOL);
}

QString BuildPaths::testPrivateKey()
{
    return QStringLiteral(MV3_TEST_PRIVATE_KEY);
}
