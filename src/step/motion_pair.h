#pragma once
// The step and task processes call each other from their own threads: the
// task thread reads the step process's check-only state and last joints, the
// step thread drains the task process's in-flight queue. So they are linked
// once both exist, and they are taken down as one: first every thread of both
// ends, then the links are cut, then the objects go. The component table and
// every test that runs the chain use these two functions, so no teardown can
// leave one thread calling into a freed partner.
#include "step/step_proc.h"
#include "task/task_proc.h"

// Links the two processes both ways. Their constructors started their threads,
// which run without a partner (and touch none) until this call.
void link_motion_pair(StepProc* step, TaskProc* task);

// Asks every thread of both processes to stop and joins it, unlinks the two,
// clears both pointers (the caller's table entries) and only then destroys
// the task and the step process. Either may be null (a missing component).
void stop_motion_pair(StepProc*& step, TaskProc*& task);
