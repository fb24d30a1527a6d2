#pragma once
// Opening a terminal device that a counter sits behind (a serial line, a USB
// CDC port): non-blocking (every wait is the caller's poll with its own
// limit), no controlling terminal, ours alone while open (an advisory lock
// keeps out every program that asks, root included; TIOCEXCL refuses other
// openers that do not ask), raw 8N1 at 115200 without flow control, and
// what the line kept from before flushed.

#include <string>

// Where an opening failed, so that callers name the step in their texts.
enum class TQZ_TtyStep { Open, GetSettings, SetSettings };

// The open descriptor, or -1 with the error number and the failed step.
int QZ_OpenCounterTty(const std::string& path, int& error, TQZ_TtyStep& failedAt);

// Modem-line and exclusivity calls that a pseudo-terminal or a line without
// modem lines does not know: the setting does not apply there, which is no error.
bool QZ_TtyCallNotApplicable(int code);
