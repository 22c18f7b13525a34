// X protocol errors on this program's own background connections (a clipboard requestor that
// vanished, a window gone before it was queried) must not end the process, which is what Xlib's
// default error handler does. Errors on the registered displays are ignored; every other display
// keeps the handler that was installed before (the toolkit's, for instance).
#pragma once

typedef struct _XDisplay Display;

namespace zirv {

void ignore_x_errors_on(Display* d);
void forget_x_display(Display* d);

}  // namespace zirv
