// Placed first on the task library's include path: every Qt Gui header includes this one.
#error "The task library must not use Qt Gui; put window code into the updatewindow library."
