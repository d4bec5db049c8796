// Declares BuildPaths: where the build put the programs, plugins and translations the tests run.
#pragma once

#include <QString>

// The build sets these paths on buildpaths.cpp alone. Every other test source then compiles to the
// same command in any build folder, so a clone elsewhere (CI's) reuses their cached objects.
class BuildPaths
{
public:
    static QString updateProgram();
    // The dialog pilot plugin's folder, for QT_PLUGIN_PATH of an updater under test.
    static QString dialogPilotPluginPath();
    static QString translationsDir();
    static QString keyTool();
    static QString releaseTool();
    // Empty when the build compiled in the publisher's key and has no private half.
    static QString testPrivateKey();
};
