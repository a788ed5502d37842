// Request length table: which length fields (1 + data bytes) each function
// code accepts. Optional trailing request bytes (check byte, selectors, queue
// flags) show up as a code with several accepted lengths.
#include <cstdint>

#include "rybus/rybus_len.h"

namespace {

constexpr int kAnyLength = -1;  // the handler checks the length itself
// Set by the longest list, the five lengths of code 21. A rule with more entries does not compile
// until this is raised.
constexpr int kMaxLens = 5;

// Entries left out of a rule are zero, so {{1, 2}} is stored as 1, 2, 0, 0, 0. A full list has no
// closing 0, and readers must also stop at kMaxLens.
struct LenRule {
    int lens[kMaxLens];  // accepted lengths, 0 ends the list; kAnyLength first = any
};

// Both ends of the range are included: {7, 8, {{1}}} covers codes 7 and 8. A single code has equal
// ends.
struct CodeLens {
    int code_lo;
    int code_hi;
    LenRule rule;
};

// clang-format off
constexpr CodeLens kRules[] = {
    {1, 5, {{1}}}, {7, 8, {{1}}}, {13, 17, {{1}}}, {39, 41, {{1}}}, {49, 49, {{1}}}, {53, 53, {{1}}},
    {55, 55, {{1}}}, {65, 65, {{1}}}, {67, 67, {{1}}}, {69, 69, {{1}}}, {74, 75, {{1}}}, {91, 91, {{1}}},
    {106, 106, {{1}}}, {125, 125, {{1}}}, {131, 133, {{1}}}, {139, 141, {{1}}}, {203, 203, {{1}}},
    {206, 206, {{1}}}, {212, 212, {{1}}}, {253, 253, {{1}}},
    {42, 42, {{1, 2}}}, {200, 200, {{1, 2}}},
    {204, 204, {{1, 2, 6}}},
    {6, 6, {{2}}}, {10, 10, {{2}}}, {12, 12, {{2}}}, {37, 38, {{2}}}, {50, 50, {{2}}}, {59, 61, {{2}}},
    {66, 66, {{2}}}, {70, 70, {{2}}}, {77, 77, {{2}}}, {79, 80, {{2}}}, {105, 105, {{2}}},
    {201, 202, {{2}}}, {230, 230, {{2}}}, {233, 234, {{2}}}, {254, 254, {{2}}},
    {19, 19, {{2, 3}}},
    {11, 11, {{3}}}, {18, 18, {{3}}}, {137, 138, {{3}}}, {146, 146, {{3}}},
    {135, 136, {{3, 4}}},
    {102, 102, {{4}}}, {104, 104, {{4}}}, {107, 107, {{4}}}, {128, 128, {{4}}}, {130, 130, {{4}}},
    {26, 26, {{5}}}, {31, 34, {{5}}}, {47, 48, {{5}}}, {72, 72, {{5}}}, {126, 126, {{5}}},
    {142, 143, {{7}}},
    {101, 101, {{8}}}, {103, 103, {{8}}}, {129, 129, {{8}}}, {211, 211, {{8}}},
    {127, 127, {{8, 9}}},
    {64, 64, {{9}}},
    {51, 51, {{13}}},
    {25, 25, {{13, 14}}},
    {115, 115, {{15}}},
    {36, 36, {{17}}},
    {144, 145, {{19}}},
    {147, 147, {{20}}},
    {71, 71, {{21}}},
    {35, 35, {{25}}}, {46, 46, {{25}}}, {52, 52, {{25}}}, {73, 73, {{25}}}, {112, 112, {{25}}},
    {114, 114, {{25}}},
    {43, 43, {{25, 26, 54}}},
    {82, 82, {{26, 30}}},
    {44, 45, {{29}}}, {54, 54, {{29}}},
    {81, 81, {{30, 34}}},
    {231, 231, {{33}}},
    {30, 30, {{37}}},
    {28, 28, {{37, 38, 39}}},
    {21, 21, {{37, 38, 39, 44, 45}}},
    {93, 93, {{38}}},
    {92, 92, {{39, 40, 41}}},
    {29, 29, {{41}}}, {205, 205, {{41}}},
    {23, 24, {{41, 42}}},
    {22, 22, {{41, 42, 43}}},
    {83, 83, {{47, 48, 49}}},
    {76, 76, {{51}}},
    {209, 209, {{56}}},
    {58, 58, {{57}}},
    {27, 27, {{65, 66, 68}}},
    {210, 210, {{73}}},
    {113, 113, {{75}}},
    {207, 207, {{80}}},
    {62, 63, {{82}}},
    {111, 111, {{97}}}, {208, 208, {{97}}},
    {68, 68, {{114}}},
    {78, 78, {{kAnyLength}}}, {123, 124, {{kAnyLength}}}, {134, 134, {{kAnyLength}}},
    {232, 232, {{kAnyLength}}}, {240, 241, {{kAnyLength}}},
};
// clang-format on

// One entry per 8-bit code, built once at compile time from the rules above.
struct Table {
    // Kept apart from the rule so that a code without an entry is told from a known code with a
    // wrong length.
    bool known[256] = {};
    LenRule rule[256] = {};
};

// Spreads each range over its codes, so a lookup is one index. If two rules cover the same code,
// the later one replaces the earlier without notice.
constexpr Table build_table()
{
    Table t{};
    for (const CodeLens& c : kRules) {
        for (int code = c.code_lo; code <= c.code_hi; ++code) {
            t.known[code] = true;
            t.rule[code] = c.rule;
        }
    }
    return t;
}

// Being constexpr, this makes a rule with a code outside 0 to 255 a compile error, as the index
// would leave the arrays.
constexpr Table kTable = build_table();

}  // namespace

LengthCheck rybus_cmdcheck_len(const txbus_t* frame)
{
    int code = frame->function;
    // The range test must come first, since it guards the index into `known`.
    if (code < 0 || code > 255 || !kTable.known[code])
        return LengthCheck::kUnknownCode;
    const LenRule& r = kTable.rule[code];
    // Accepted here means only that the code exists; the handler must test the length before it
    // reads data.
    if (r.lens[0] == kAnyLength)
        return LengthCheck::kAccepted;
    // Code 81 takes 30, or 34 with its four-byte duration; a length of 31 matches neither and ends
    // as kBadLength.
    for (int i = 0; i < kMaxLens && r.lens[i] != 0; ++i)
        if (frame->len == r.lens[i])
            return LengthCheck::kAccepted;
    return LengthCheck::kBadLength;
}
