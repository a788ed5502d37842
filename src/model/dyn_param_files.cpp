/*
 * Reads joint friction values from a YAML file and writes link parameters to another; the two
 * directions share no state. The reader checks the entry count, then each joint's map, conversions
 * and ranges, and hands over its scratch copy only at the end. The writer builds the whole
 * document in memory and then overwrites the target file.
 */
#include "model/dyn_param_files.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/log_write_buf.h"

namespace {

// A number as a stream with precision 16 and default notation writes it
// (2.177 -> "2.177", 1/3 -> "0.3333333333333333", 0 -> "0").
std::string number_text(double v)
{
    std::ostringstream s;
    s.precision(16);
    s << v;
    return s.str();
}

void emit_seq(YAML::Emitter& out, const double* v, int n)
{
    out << YAML::BeginSeq;
    // The numbers go out as text, so number_text and not the emitter decides their digits.
    for (int i = 0; i < n; ++i) out << number_text(v[i]);
    out << YAML::EndSeq;
}

bool in_range(double v, double lo, double hi)
{
    return v >= lo && v <= hi;  // NaN fails both comparisons
}

}  // namespace

DynParamResult parse_dyn_param(FrictionParams* f, const char* path, int joints)
{
    stderr_printf("Parsing friction parameters from yaml: %s\n", path ? path : "");
    YAML::Node doc;
    try {
        doc = YAML::LoadFile(path ? path : "");
    } catch (const YAML::Exception& e) {
        stderr_printf("YAML Exception caught: %s\n", e.what());
        return DynParamResult::kUnreadable;
    }
    // Lookups through a const Node give an undefined node for a missing key and leave the document
    // unchanged.
    const YAML::Node& root = doc;
    // A top level that is not a map counts as 0 entries. Keys are counted whatever their names:
    // with joints = 6, files of 6 or 7 entries go on, 5 or 8 are refused.
    const int entries = root.IsMap() ? static_cast<int>(root.size()) : 0;
    if (entries > 7 || entries < joints) {
        stderr_printf("Reading friction parameters failed, use default instead\n");
        return DynParamResult::kEntryCount;
    }
    // Read into a scratch set: a value that fails (a NaN, a negative
    // Coulomb term) must never reach the model, nor half a file beside it.
    FrictionParams read = *f;
    // Joints beyond the count keep the values copied from *f.
    for (int n = 1; n <= joints; ++n) {
        const int i = n - 1;
        const YAML::Node axis = root["KELO_AXIS" + std::to_string(n)];
        // IsDefined has to come first: IsMap throws on a missing entry, and this test stands
        // outside the try block.
        if (!axis.IsDefined() || !axis.IsMap()) {
            stderr_printf("Reading friction parameters [Axis %d] failed, Format incorrect! Use default value "
                         "there after\n",
                         n);
            return DynParamResult::kBadJoint;
        }
        try {
            // A missing key throws on conversion just as text does, so both end as kBadValue.
            read.coulomb_p[i] = axis["coulomb_p"].as<double>();
            read.coulomb_n[i] = axis["coulomb_n"].as<double>();
            read.damping_p[i] = axis["damping_p"].as<double>();
            read.damping_n[i] = axis["damping_n"].as<double>();
            read.static_[i] = axis["static"].as<double>();
            read.restrained_ratio[i] = axis["restrained_ratio"].as<double>();
        } catch (const YAML::Exception& e) {
            stderr_printf("YAML data conversion Exception caught: %s\n", e.what());
            return DynParamResult::kBadValue;
        }
        if (!in_range(read.coulomb_p[i], 0, 50) || !in_range(read.coulomb_n[i], 0, 50) ||
            !in_range(read.damping_p[i], 0, 50) || !in_range(read.damping_n[i], 0, 50)) {
            stderr_printf("YAML data conversion Exception caught: Friction data range abnormal\n");
            return DynParamResult::kFrictionRange;
        }
        // static_ is signed and may lie on either side of zero, unlike the friction terms above.
        if (!in_range(read.static_[i], -10, 10) || !in_range(read.restrained_ratio[i], 0, 2)) {
            stderr_printf("YAML data conversion Exception caught: static/restrained_ratio data range abnormal\n");
            return DynParamResult::kStaticRange;
        }
    }
    *f = read;
    return DynParamResult::kOk;
}

int write_link_params(const LinkParams& lp, const char* path, int links)
{
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (int n = 1; n <= links; ++n) {
        const int i = n - 1;
        out << YAML::Key << "KELO_LINK" + std::to_string(n) << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "mass" << YAML::Value << number_text(lp.mass[i]);
        out << YAML::Key << "joint_trans" << YAML::Value;
        emit_seq(out, lp.joint_trans[i], 3);
        out << YAML::Key << "CoM_trans" << YAML::Value;
        emit_seq(out, lp.CoM_trans[i], 3);
        out << YAML::Key << "joint_rot" << YAML::Value;
        // The 3x3 matrix is contiguous, so its nine values go out row by row from the first
        // element.
        emit_seq(out, &lp.joint_rot[i][0][0], 9);
        out << YAML::Key << "inertia_full" << YAML::Value;
        emit_seq(out, &lp.inertia_full[i][0][0], 9);
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    file << out.c_str() << "\n";
    return 0;
}
