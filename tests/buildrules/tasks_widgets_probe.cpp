// Must not compile with the task library's include path: tasks never show widgets.
#include "configuration.h"
#include <QtWidgets/QMessageBox>
