#include "online/traj_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool name_char_ok(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char* trim(char* s)
{
    while (is_space(*s))
        ++s;
    size_t n = std::strlen(s);
    while (n > 0 && is_space(s[n - 1]))
        s[--n] = '\0';
    return s;
}

// A whole piece that is one finite decimal number ("nan", "inf" and trailing
// text are refused: a point must never carry them to the drives).
bool parse_finite(const char* s, double* out)
{
    if (*s == '\0')
        return false;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Stein's algorithm.
int64_t binary_gcd(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0)
        a >>= 1;
    while (b != 0) {
        while ((b & 1) == 0)
            b >>= 1;
        if (a > b) {
            const int64_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    }
    return a << shift;
}

void lerp(const TrajPoint& p, const TrajPoint& c, double t, TrajPoint* out)
{
    for (int a = 0; a < 7; ++a)
        out->joint[a] = p.joint[a] + (c.joint[a] - p.joint[a]) * t;
}

}  // namespace

int traj_name_ok(const char* name)
{
    if (name == nullptr)
        return 0;
    const size_t n = strnlen(name, kTrajNameMax + 1);
    if (n < 1 || n > static_cast<size_t>(kTrajNameMax))
        return 0;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    for (size_t i = 0; i < n; ++i)
        if (!name_char_ok(name[i]))
            return 0;
    return 1;
}

int traj_format_header(double frequency, char* buf, size_t cap)
{
    const int n = std::snprintf(buf, cap, "# frequency=%f\n", frequency);
    return n > 0 && static_cast<size_t>(n) < cap ? n : 0;
}

int traj_format_point(const TrajPoint& p, char* buf, size_t cap)
{
    const int n = std::snprintf(buf, cap, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,\n", p.joint[0], p.joint[1], p.joint[2], p.joint[3],
                                p.joint[4], p.joint[5], p.joint[6]);
    return n > 0 && static_cast<size_t>(n) < cap ? n : 0;
}

TrajLine traj_parse_line(char* line, TrajPoint* out, int* count, double* freq, int* has_freq,
                         void (*on_setting)(const char* key, const char* value))
{
    char* s = trim(line);
    if (*s == '\0')
        return TrajLine::kBlank;
    if (*s == '#') {
        while (*s == '#')
            ++s;
        while (*s == ' ')
            ++s;
        char* save = nullptr;
        for (char* piece = strtok_r(s, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
            char* eq = std::strchr(piece, '=');
            if (eq == nullptr)
                continue;
            *eq = '\0';
            char* key = trim(piece);
            char* val = trim(eq + 1);
            if (*key == '\0' || *val == '\0')
                continue;
            if (on_setting != nullptr)
                on_setting(key, val);
            if (std::strcmp(key, "frequency") == 0) {
                double f = 0;
                // A value that is no number is reported as such: the caller refuses it.
                *freq = parse_finite(val, &f) ? f : std::nan("");
                *has_freq = 1;
            }
        }
        return TrajLine::kHeader;
    }

    // Data line: split at ",", a trailing "," adds no value.
    char* pieces[8];
    int n = 0;
    char* p = s;
    for (;;) {
        char* comma = std::strchr(p, ',');
        if (comma != nullptr)
            *comma = '\0';
        // The empty piece after the line's last "," is no value.
        const bool trailing = comma == nullptr && n > 0 && *trim(p) == '\0';
        if (!trailing) {
            if (n < 8)
                pieces[n] = p;
            ++n;
        }
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    *count = n;
    if (n != 7)
        return TrajLine::kCount;
    for (int a = 0; a < 7; ++a)
        if (!parse_finite(trim(pieces[a]), &out->joint[a]))
            return TrajLine::kValue;
    return TrajLine::kPoint;
}

TrajResample traj_resample_ratio(int64_t fc, int64_t ff)
{
    const int64_t g = binary_gcd(fc, ff);
    return TrajResample{fc / g, ff / g};
}

int64_t traj_resample_count(int64_t n, const TrajResample& r)
{
    if (n <= 0)
        return 0;
    const int64_t full = (n - 1) / r.down;
    const int64_t rest = (n - 1) % r.down;
    // A last, shorter segment of rest file points: floor(rest * up / down) + 1 points.
    return 1 + full * r.up + (rest != 0 ? rest * r.up / r.down + 1 : 0);
}

int64_t traj_resample(const TrajPoint* in, int64_t n, const TrajResample& r, TrajPoint* out)
{
    if (n <= 0)
        return 0;
    int64_t w = 0;
    out[w++] = in[0];
    const TrajPoint* prev = &in[0];
    for (int64_t i = 1; i < n; ++i) {
        const int64_t rest = i % r.down;
        if (rest != 0 && i != n - 1)
            continue;
        const TrajPoint& c = in[i];
        // Full segment: up points over down file points. Last, shorter one:
        // its real share s = rest * up / down, with floor(s) + 1 points so the
        // last one lands on c (never a division by a truncated zero).
        const double s = rest == 0 ? static_cast<double>(r.up)
                                   : static_cast<double>(rest) * static_cast<double>(r.up) / static_cast<double>(r.down);
        const int64_t k = rest == 0 ? r.up : rest * r.up / r.down + 1;
        for (int64_t j = 1; j < k; ++j)
            lerp(*prev, c, static_cast<double>(j) / s, &out[w++]);
        out[w++] = c;  // the segment ends exactly on the kept point
        prev = &c;
    }
    return w;
}

bool traj_repeats(const TrajPoint& a, const TrajPoint& b)
{
    for (int j = 0; j < 6; ++j)
        if (!(std::fabs(a.joint[j] - b.joint[j]) <= kTrajRepeatTol))
            return false;
    return true;
}
