/*
 * Refuses every line by resetting the record and returning -1.
 */
#include "interface/gcode_rybus.h"

int gcode_to_rybus(const char*, rybus_t* record)
{
    record->frame.reset(1);
    return -1;
}
