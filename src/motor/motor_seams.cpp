#include "motor/motor_seams.h"

#include <new>

MotorSeams& motor_seams()
{
    static MotorSeams seams;
    return seams;
}

void motor_seams_clear()
{
    // Every entry is an atomic pointer with a trivial destructor: a fresh
    // object in place empties them all at once.
    new (&motor_seams()) MotorSeams();
}
