#include "show_error.h"

#include "launch_trace.h"
#include "process_services.h"

int ShowError(const char* message) {
    // Before the box, which may wait for the user for ever.
    Trace("box", "\"%s\"", message);
    return ShowMessageBox(message, "Error", MESSAGE_BOX_ICON_ERROR);
}
