#pragma once
// What a command server hands its binary command frames to: the command
// processor, which sits above the servers and is given to each server when it
// is made. The frame's reply has left before execute returns.
#include "records/rybus_t.h"

class CommandSink {
public:
    // Executes one frame cut from a client's stream (the server's one frame
    // record, with the client's route).
    virtual void execute(const rybus_t* frame) = 0;
    // Commands queued, for the text-line replies (no locks).
    virtual int cmd_count() const = 0;

protected:
    ~CommandSink() = default;
};
