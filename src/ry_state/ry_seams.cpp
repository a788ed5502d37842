#include "ry_state/ry_seams.h"

RySeams& ry_seams() {
    static RySeams seams;
    return seams;
}
