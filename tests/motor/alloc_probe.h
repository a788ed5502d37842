#pragma once
// Allocation counter shared by the test programs.
#include "support/alloc_probe.h"
