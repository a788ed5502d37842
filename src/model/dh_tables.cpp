/*
 * Holds the one table of joint geometry the whole process works with and decides, at each model
 * build, whether it comes from built-in rows or from a YAML file. A build calls read_dh_file,
 * which consults the file only while dh_default_type is 0, otherwise keeps or reloads the table,
 * and then copies it into the caller's model. dump_dh_params changes the table at run time and can
 * write or remove the file. dh_mutex guards the table together with its type, and the helpers
 * ending in _locked expect it to be held.
 */
#include "model/dh_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <yaml-cpp/yaml.h>

#include "debug/log_write_buf.h"
#include "ry_config/ry_config.h"

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

struct BuiltinDh {
    int type;            // robot type
    int rows;            // rows used (axis count)
    double row[7][4];    // {theta offset rad, d mm, alpha rad, a mm}
};

// Types 3 and 7 have no theta offsets; in the other types they cancel along the arm. In types 5
// and 6 they add up to zero: for type 5, -1.384917873 + 2.733184269 - 1.348266396 = 0. In types 8,
// 9, 11 and 12 the offsets of rows 2 and 3 are equal instead, because alpha = pi in row 3 turns
// the joint axis over and the second rotation counts backwards. Changing one offset alone turns
// the frames after it.
const BuiltinDh kBuiltin[] = {
    {3, 7, {{0, 261, 0, 0}, {0, 0, -kHalfPi, 0}, {0, 285, kHalfPi, 0}, {0, 0, -kHalfPi, 50},
            {0, 336, -kHalfPi, 78.5}, {0, 0, kHalfPi, 0}, {0, 69.5, -kHalfPi, 73}}},
    {7, 7, {{0, 267, 0, 0}, {0, 0, -kHalfPi, 0}, {0, 293, kHalfPi, 0}, {0, 0, kHalfPi, 52.5},
            {0, 342.5, kHalfPi, 77.5}, {0, 0, kHalfPi, 0}, {0, 97, -kHalfPi, 76}}},
    {5, 5, {{0, 267, 0, 0}, {-1.384917873, 0, -kHalfPi, 0}, {2.733184269, 0, 0, 289.4866145},
            {-1.348266396, 0, 0, 351.158796}, {0, 97, -kHalfPi, 76}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {6, 6, {{0, 267, 0, 0}, {-1.384917873, 0, -kHalfPi, 0}, {1.384917873, 0, 0, 289.4866145},
            {0, 342.5, -kHalfPi, 77.5}, {0, 0, kHalfPi, 0}, {0, 97, -kHalfPi, 76}, {0, 0, 0, 0}}},
    {8, 6, {{0, 267, 0, 0}, {-1.445555985, 0, -kHalfPi, 0}, {-1.445555985, 0, kPi, 420.2918629},
            {0, 464.5, kHalfPi, 77.5}, {0, 0, kHalfPi, 0}, {0, 97, -kHalfPi, 76}, {0, 0, 0, 0}}},
    {9, 6, {{0, 243.3, 0, 0}, {-kHalfPi, 0, -kHalfPi, 0}, {-kHalfPi, 0, kPi, 200},
            {0, 227.6, kHalfPi, 87}, {0, 0, kHalfPi, 0}, {0, 61.5, -kHalfPi, 0}, {0, 0, 0, 0}}},
    {11, 6, {{0, 267, 0, 0}, {-1.447824457, 0, -kHalfPi, 0}, {-1.447824457, 0, kPi, 448.3859944},
             {0, 342.5, kHalfPi, 77.5}, {0, 0, kHalfPi, 0}, {0, 97, -kHalfPi, 76}, {0, 0, 0, 0}}},
    {12, 6, {{0, 364, 0, 0}, {kHalfPi, 0, kHalfPi, 0}, {kHalfPi, 0, kPi, 390},
             {0, 426, -kHalfPi, 150}, {0, 0, -kHalfPi, 0}, {0, 90, kHalfPi, 0}, {0, 0, 0, 0}}},
};

// The table in use and the type of the last built-in load; the mutex makes
// every read and write of the pair whole.
std::mutex dh_mutex;
DhTable dh_in_use = {};
int dh_default_type = 0;

// Index k is also the column in DhTable and BuiltinDh, so this order has to match theirs.
const char* const kKeys[4] = {"theta", "d", "alpha", "a"};

const BuiltinDh* find_builtin(int type)
{
    for (const BuiltinDh& b : kBuiltin)
        if (b.type == type) return &b;
    return nullptr;
}

// Caller holds dh_mutex.
void load_default_locked()
{
    dh_default_type = robot_type;
    const BuiltinDh* b = find_builtin(robot_type);
    if (!b) return;
    // Only the rows the type uses are copied: for type 5, rows 6 and 7 keep what the table held
    // before.
    for (int i = 0; i < b->rows; ++i)
        for (int k = 0; k < 4; ++k) dh_in_use.row[i][k] = b->row[i][k];
}

// Caller holds dh_mutex: log the table in use and pass rows 1-6 to the model.
void publish_rows_locked(DhTable* model)
{
    log_printf("=====================DH=====================\n");
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 4; ++k) model->row[i][k] = dh_in_use.row[i][k];
        log_printf("[%d] %f, %f, %f, %f\n", i + 1, dh_in_use.row[i][0], dh_in_use.row[i][1],
                   dh_in_use.row[i][2], dh_in_use.row[i][3]);
    }
    log_printf("============================================\n");
}

// Reads the seven rows; false when an entry is missing, does not convert, or a
// value is out of bounds.
bool read_rows(const YAML::Node& root, DhTable* t)
{
    // Values gather in a scratch array, so *t stays untouched on failure. Row i, column k lands at
    // 4 * i + k: alpha of AXIS_3 has i = 2 and k = 2 and goes to index 10.
    double values[28] = {};
    try {
        for (int i = 0; i < 7; ++i) {
            const YAML::Node row = root["AXIS_" + std::to_string(i + 1)];
            if (!row.IsMap()) return false;
            for (int k = 0; k < 4; ++k) {
                const YAML::Node v = row[kKeys[k]];
                if (!v.IsDefined() || !v.IsScalar()) return false;
                values[4 * i + k] = v.as<double>();
            }
        }
    } catch (const YAML::Exception&) {
        return false;
    }
    // YAML can spell .nan and .inf, which convert to double without an exception, so they have to
    // be caught here.
    if (!dh_values_valid(values)) return false;
    std::memcpy(t->row, values, sizeof values);
    return true;
}

// A file that cannot serve is kept for inspection under path + ".bad" rather
// than deleted; an absent file has nothing to keep.
void set_aside(const char* path)
{
    // rename replaces an earlier .bad file, so the latest rejected one is kept; for an absent file
    // it merely fails, and the result is ignored.
    const std::string bad = std::string(path) + ".bad";
    std::rename(path, bad.c_str());
}

// Writes text to path through a temporary file in the same directory, flushed to
// disk before it replaces path, so a crash leaves either the old or the new file.
// False when the file could not be replaced (errno tells why).
bool write_atomically(const char* path, const std::string& text)
{
    std::string tmpl = std::string(path) + ".XXXXXX";
    // mkstemp fills in the X characters in place. Staying in the directory of path keeps both
    // names on one filesystem, which rename needs.
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    fchmod(fd, 0644);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. An error other than
    // EINTR leaves done short, which makes ok false.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && fsync(fd) == 0;
    // The order of the tests matters: close runs in either case to release the descriptor, and
    // rename is tried only after a complete write, a good fsync and a good close.
    if (close(fd) != 0 || !ok || std::rename(tmpl.c_str(), path) != 0) {
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

std::string emit_dh_file(const double values[28], int type)
{
    YAML::Emitter out;
    // 17 significant digits bring a finite double back exactly when the file is read again.
    out.SetDoublePrecision(17);
    out << YAML::BeginMap;
    out << YAML::Key << "AXIS" << YAML::Value << 6;
    out << YAML::Key << "TYPE" << YAML::Value << type;
    for (int i = 0; i < 7; ++i) {
        out << YAML::Key << ("AXIS_" + std::to_string(i + 1)) << YAML::Value << YAML::BeginMap;
        for (int k = 0; k < 4; ++k) out << YAML::Key << kKeys[k] << YAML::Value << values[4 * i + k];
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
    std::string text = out.c_str();
    text += "\n";
    return text;
}

}  // namespace

DhResult builtin_dh_table(int type, DhTable* out, int* rows)
{
    const BuiltinDh* b = find_builtin(type);
    if (!b) return DhResult::kRefused;
    std::memcpy(out->row, b->row, sizeof b->row);
    if (rows) *rows = b->rows;
    return DhResult::kOk;
}

int dh_values_valid(const double values[28])
{
    for (int i = 0; i < 7; ++i) {
        const double* r = values + 4 * i;
        for (int k = 0; k < 4; ++k)
            if (!std::isfinite(r[k])) return 0;
        // Columns 0 and 2 are angles, 1 and 3 lengths. The limits themselves pass: a length of
        // 2000 is accepted, -2000.5 is not.
        if (std::fabs(r[0]) > kDhMaxAngle || std::fabs(r[2]) > kDhMaxAngle) return 0;
        if (std::fabs(r[1]) > kDhMaxLength || std::fabs(r[3]) > kDhMaxLength) return 0;
    }
    return 1;
}

void load_default_dh()
{
    std::lock_guard<std::mutex> lock(dh_mutex);
    load_default_locked();
}

int read_dh_file(DhTable* model, const char* path)
{
    std::lock_guard<std::mutex> lock(dh_mutex);
    bool file_used = false;
    if (dh_default_type == 0) {
        // Cleared first, so rows from an earlier file cannot linger beneath a built-in table that
        // has fewer rows.
        dh_in_use = DhTable{};
        try {
            const YAML::Node root = YAML::LoadFile(path);
            // A missing or non-numeric AXIS or TYPE throws and ends in the catch below, as does a
            // file that cannot be opened.
            const int axis = root["AXIS"].as<int>();
            const int type = root["TYPE"].as<int>();
            if (axis == 6 && type == robot_type) {
                DhTable t = {};
                if (read_rows(root, &t)) {
                    log_printf("load dh params from file\n");
                    dh_in_use = t;
                    file_used = true;
                }
            } else {
                log_printf("dh param is not correct, use default. axis=(%d, %d), type=(%d, %d)\n", 6, axis,
                           robot_type.load(), type);
                set_aside(path);
            }
        } catch (const YAML::Exception& e) {
            log_printf("read dh file exception, %s\n", e.what());
            set_aside(path);
        }
    }
    int result = 1;
    // True when the file gave no table, or when the last built-in load was for another type. After
    // a load for type 6, a build with robot_type 6 keeps the table, including values set since by
    // dump_dh_params, and returns 1; with robot_type 9 it loads the rows of type 9 and returns 0.
    if ((dh_default_type == 0 && !file_used) || (dh_default_type != 0 && dh_default_type != robot_type)) {
        load_default_locked();
        result = 0;
    }
    publish_rows_locked(model);
    return result;
}

DhResult dump_dh_params(const double values[28], DhTable* model, int mode, const char* path)
{
    const bool builtin = mode == kDhModeDefault || mode == kDhModeDefaultRemove;
    // A table that no arm can have would drive every solver into nonsense.
    if (!builtin && !dh_values_valid(values)) return DhResult::kRefused;
    std::lock_guard<std::mutex> lock(dh_mutex);
    if (builtin)
        load_default_locked();
    else
        std::memcpy(dh_in_use.row, values, sizeof dh_in_use.row);
    publish_rows_locked(model);
    // The new table is already in force here; a failed write is logged and the call still returns
    // kOk.
    if (mode == kDhModeWrite) {
        try {
            if (!write_atomically(path, emit_dh_file(values, robot_type)))
                log_printf("dump dh param to file exception: %s\n", std::strerror(errno));
        } catch (const YAML::Exception& e) {
            log_printf("dump dh param to file exception: %s\n", e.what());
        }
    }
    if (mode == kDhModeRemove || mode == kDhModeDefaultRemove) std::remove(path);
    return DhResult::kOk;
}

void get_dh_params(double out[28])
{
    std::lock_guard<std::mutex> lock(dh_mutex);
    std::memcpy(out, dh_in_use.row, sizeof dh_in_use.row);
}

int get_dh_default_type()
{
    std::lock_guard<std::mutex> lock(dh_mutex);
    return dh_default_type;
}

void reset_dh_state()
{
    std::lock_guard<std::mutex> lock(dh_mutex);
    dh_in_use = DhTable{};
    dh_default_type = 0;
}
