// Placed first on the task library's include path: every Qt Widgets header includes this one.
#error "The task library must not use Qt Widgets; put window code into the updatewindow library."
