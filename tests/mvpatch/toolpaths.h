// Declares ToolPaths: where the build put the engine's tool, the golden files and the foreign programs.
#pragma once

// The build sets these paths on toolpaths.cpp alone. Every other test source then compiles to the
// same command in any build folder, so a clone elsewhere (CI's) reuses their cached objects.
struct ToolPaths {
    static const char *mvpatchTool();
    static const char *goldenDir();
    static const char *foreignDir();
};
