// Compiles with the engine's include path: the control for engine_qt_probe.cpp.
#include "container.h"
#include "log.h"
#include "streams.h"
