#pragma once
// Built-in modified-DH tables of every robot type, the process-wide table in
// use, and the file "./robot_dh.yaml" that can replace it. The file is a YAML
// map: "AXIS" (always 6), "TYPE" (robot type), then "AXIS_1" .. "AXIS_7", each
// a map of the doubles "theta", "d", "alpha", "a" (rad, mm, rad, mm).
#include "model/kinematics_types.h"

constexpr const char* kDhFilePath = "./robot_dh.yaml";
// Largest |d| and |a| (mm) and |theta|, |alpha| (rad) accepted from the file or
// a DH change; anything beyond, or not finite, is refused.
constexpr double kDhMaxLength = 2000.0;
constexpr double kDhMaxAngle = 6.283185307179586;

// Modes of dump_dh_params.
constexpr int kDhModeWrite = 1;         // use the given values and write the file
constexpr int kDhModeRemove = 2;        // use the given values and remove the file
constexpr int kDhModeDefault = 3;       // use the built-in table, file untouched
constexpr int kDhModeDefaultRemove = 4; // use the built-in table and remove the file

// Result of taking a built-in table or a DH change.
enum class DhResult : int {
    kOk = 0,
    kRefused = -1,  // a type without a built-in table, or DH values not valid: nothing changed
};

// Copies the built-in table of type into *out (unused rows zero) and its row
// count (7, 6 or 5) into *rows when given; kRefused for a type without a table.
[[nodiscard]] DhResult builtin_dh_table(int type, DhTable* out, int* rows);
// 1 when all 28 values are finite and within the physical bounds above.
int dh_values_valid(const double values[28]);

// dh_default_type = robot_type; the built-in rows of that type go into the table
// in use (the other rows keep their values); nothing copied for an unknown type.
void load_default_dh();
// DH step of a model build; model holds the built-in table of the type. The file
// is consulted only until a built-in table has once been loaded. Rows 1-6 of the
// table in use are copied into model (row 7 keeps its built-in value). Returns
// 1 when the file's table or a kept table is in force, 0 for the built-in one.
// A file with the wrong axis count or type, or one that cannot be parsed, is
// renamed to path + ".bad"; one with a missing or out-of-range value is left
// in place and ignored.
int read_dh_file(DhTable* model, const char* path);
// Applies a DH change: modes 3 and 4 load the built-in table, others take the
// 28 values (7 rows of theta, d, alpha, a); rows 1-6 go into model; mode 1
// writes the file (replaced atomically), modes 2 and 4 remove it. kRefused
// when the given values are needed and not valid.
[[nodiscard]] DhResult dump_dh_params(const double values[28], DhTable* model, int mode, const char* path);
// The table in use, all 7 rows (28 values).
void get_dh_params(double out[28]);
// Robot type whose built-in table was last loaded, 0 when none was yet.
int get_dh_default_type();
// Back to the state at process start (table zero, no built-in loaded).
void reset_dh_state();
