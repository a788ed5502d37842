#include "step/motion_pair.h"

void link_motion_pair(StepProc* step, TaskProc* task)
{
    if (step == nullptr || task == nullptr)
        return;
    step->set_task_proc(task);
    task->set_step_proc(step);
}

void stop_motion_pair(StepProc*& step, TaskProc*& task)
{
    StepProc* s = step;
    TaskProc* t = task;
    // Both threads end before either link is cut: a thread still running
    // could otherwise hold the partner it read just before.
    if (t != nullptr)
        t->stop();
    if (s != nullptr)
        s->stop();
    if (s != nullptr)
        s->set_task_proc(nullptr);
    if (t != nullptr)
        t->set_step_proc(nullptr);
    // Out of the table before freed: a lookup meanwhile finds nothing.
    step = nullptr;
    task = nullptr;
    delete t;
    delete s;
}
