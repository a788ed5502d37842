#pragma once
// Line translator of the terminal: a typed line would become a command
// record here. No terminal line is a command in this system: every line is
// refused, so standard input can never move the arm.
#include "records/rybus_t.h"

// Sets the record's function code to 1 (reset) and returns -1 for every
// line; nothing of the line is read.
int gcode_to_rybus(const char* line, rybus_t* record);
