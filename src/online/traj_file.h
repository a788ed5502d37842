#pragma once
// The trajectory file and the pure operations on recorded points: safe file
// names, the text lines of a trajectory file, resampling to the control
// frequency and the repeated points at the head and tail of a recording.
// No state, no locks, no I/O: the recorder (traj_record) does those.
//
// File "./traj/" + name (text):
//   "# frequency=250.000000\n"                    header: the points' frequency, Hz
//   "0.000000,0.100000,...,0.000000,\n"           one point: 7 joint angles, rad
#include <cstddef>
#include <cstdint>

#include "motion/traj_point.h"

constexpr int kTrajNameMax = 80;           // characters of a trajectory file name
constexpr int kTrajNameBuf = 82;           // zeroed buffer a wire name is read into
constexpr int kTrajWireNameBytes = 81;     // name bytes of the save and load requests
constexpr double kTrajRepeatTol = 0.001;   // rad: a point this close to its neighbour on joints 1..6 repeats it
constexpr double kTrajFreqMin = 1.0;       // Hz: lowest file frequency accepted
constexpr double kTrajFreqMax = 10000.0;   // Hz: highest file frequency accepted
constexpr size_t kTrajLineMax = 1024;      // bytes of one file line; longer lines are refused

// A name from the wire is a plain file name of 1..80 characters from
// [A-Za-z0-9._-], not "." or ".." (so it can only name a file directly in
// the trajectory folder). 1 acceptable, 0 not.
int traj_name_ok(const char* name);

// "# frequency=%f\n" into buf (at least 48 bytes); returns the length.
int traj_format_header(double frequency, char* buf, size_t cap);
// The 7 values of p, each "%.6f,", then "\n"; returns the length (0 when buf is too small).
int traj_format_point(const TrajPoint& p, char* buf, size_t cap);

// Result of reading one line of a trajectory file.
enum class TrajLine : int {
    kBlank = 0,    // nothing but spaces: skipped
    kHeader = 1,   // a "#" line; *freq set when it carries frequency=
    kPoint = 2,    // 7 finite values in *out
    kCount = 3,    // a data line with another number of values (*count)
    kValue = 4,    // a data line with a value that is no finite number
};

// Reads one line (without its "\n"; a trailing "\r" counts as a space).
// Header lines: each setting "key = value" among the ","-separated pieces
// after the leading "#"s; the key "frequency" sets *freq (*has_freq = 1),
// which may be any number (the caller checks its range). on_setting, when
// given, sees every setting (key, value).
// Data lines: values separated by ","; a trailing "," adds none.
[[nodiscard]] TrajLine traj_parse_line(char* line, TrajPoint* out, int* count, double* freq, int* has_freq,
                                       void (*on_setting)(const char* key, const char* value) = nullptr);

// Resampling of n points at file frequency ff to control frequency fc (both
// taken as whole Hz, 1..10000): with g = gcd(fc, ff), up = fc / g, down = ff / g,
// every point whose index is a multiple of `down` (and the last point) is kept,
// and `up` points are placed evenly on each segment between kept points; a
// last, shorter segment gets its share of points by its real length, the
// last one on the last point.
struct TrajResample {
    int64_t up;     // points per full segment
    int64_t down;   // file points per full segment
};
TrajResample traj_resample_ratio(int64_t fc, int64_t ff);
// The exact number of points traj_resample makes of n points.
int64_t traj_resample_count(int64_t n, const TrajResample& r);
// Resamples in[0..n) into out (room for traj_resample_count points);
// returns the number written.
int64_t traj_resample(const TrajPoint* in, int64_t n, const TrajResample& r, TrajPoint* out);

// Whether a and b agree on joints 1..6 within kTrajRepeatTol.
bool traj_repeats(const TrajPoint& a, const TrajPoint& b);
