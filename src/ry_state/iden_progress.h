#pragma once
// Progress of a running identification for the report blocks. The
// identification programs report through the shared-memory channel that the
// process table's command runner owns (above the robot state); the
// composition root binds it through the seam (seam/seam.h).
struct IdenProgressSource {
    virtual ~IdenProgressSource() = default;
    // 0..255; with no command runner there is no identification: 0.
    virtual int iden_progress() { return 0; }
};
