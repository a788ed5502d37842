// The ini loader and the configuration read from it: the input is the text
// of "ry_config.ini". The ini file is read, every key read through the typed
// getters, written back and read again: a file the loader accepted must come
// back with the same sections and keys (a save that loses or changes
// settings would corrupt the configuration). Then the configuration is loaded
// from it, as at start-up. (A configuration save is left out: it flushes
// every file system of the machine.)
#include "fuzz_scratch.h"
#include "inifile/inifile.h"
#include "ry_config/ry_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_scratch_dir("ini_config");
    fuzz_write_file("ry_config.ini", data, size);

    IniFile ini;
    const IniReadResult r = ini.open("ry_config.ini");
    for (const auto& [section, keys] : ini.sections()) {
        for (const auto& kv : keys) {
            int i = 0;
            double d = 0.0;
            uint8_t b = 0;
            std::string s;
            // Every key exists here: the getters only convert.
            (void)ini.get_int(section, kv.first, 0, &i);
            (void)ini.get_double(section, kv.first, 0.0, &d);
            (void)ini.get_bool(section, kv.first, 0, &b);
            (void)ini.get_uchar(section, kv.first, 0, &b);
            (void)ini.get_string(section, kv.first, "", s);
        }
    }
    if (r == IniReadResult::kOk) {
        if (ini.write_file_to("copy.ini", false) != IniWriteResult::kOk)
            std::abort();
        IniFile again;
        if (again.open("copy.ini") != IniReadResult::kOk || again.sections() != ini.sections()) {
            std::fprintf(stderr, "an accepted ini file does not survive its own save\n");
            std::abort();
        }
    }

    Rconfig::read_from_file();
    return 0;
}
