#pragma once
// The identification programs as the command side reaches them: the
// outside-program runner of the assembly (the shared-memory channel to the
// command child, which execs each argument list itself, no shell) lives above
// the command side, so it comes through this seam. Without the runner no
// program starts and the identification header reads "no result".
#include <string>
#include <vector>

#include "seam/seam.h"

struct TcpClient;

struct IdenPrograms {
    virtual ~IdenPrograms() = default;
    // Starts argv (argv[0] an absolute program path) and waits up to
    // run_timeout_s for the child to take it (< 0: no wait); the wait ends
    // early when `client` (may be null) disconnects. The slot, or -1 when the
    // program was not handed over.
    virtual int start(const std::vector<std::string>& /*argv*/, const TcpClient* /*client*/,
                      double /*run_timeout_s*/)
    {
        return -1;
    }
    virtual int finished(int /*slot*/) { return 1; }  // 1 when the slot's program has ended
    virtual void stop(int /*slot*/, bool /*wait*/) {}  // ends the program's process group
    virtual void init_iden_status() {}                  // code "no result" (-1), progress 0
    virtual int get_iden_code() { return -1; }          // 0 success, -1 no result yet
    virtual int get_iden_progress() { return 0; }       // 0..100 (%)
};

inline IdenPrograms& iden_programs() { return seam<IdenPrograms>(); }
