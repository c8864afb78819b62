// The module's one clock: the interpreter's raw monotonic clock in seconds.
#pragma once

// An unreadable clock gives 0.0.
double now_seconds();
