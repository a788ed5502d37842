#pragma once
// Handler table of the command set: one handler per function code. Each
// handler family registers its codes from its own register function, listed
// once in rybus_register_all_handlers(); the dispatcher never changes when a
// family is added.
#include "records/rybus_t.h"

class Rybus_proc;
struct task_t;

// Runs one command. The frame is the request on entry and becomes the reply
// (built with the reply builders of Rybus_proc, which send it). The task is
// cleared; a queued command fills it and pushes it with Rybus_proc::push_task.
// Result: the delivery result of the reply (kDelivered, or kNoReply when no
// immediate reply is owed; kNotDelivered, which the dispatcher turns into
// error 27).
using RybusHandler = ReplyResult (*)(Rybus_proc& proc, rybus_t* frame, task_t* task);

enum class [[nodiscard]] RegisterResult : int {
    kRegistered = 0,  // the code now runs the handler
    kRefused = -1,    // no handler, a code the length table does not accept, or one that stays unserved (3, 54)
    kTaken = -2,      // the code already has a handler, which it keeps
};

RegisterResult rybus_register_handler(int code, RybusHandler handler);
void rybus_unregister_handler(int code);
RybusHandler rybus_handler(int code);  // null when unserved

// Registers every handler family once (idempotent).
void rybus_register_all_handlers();
