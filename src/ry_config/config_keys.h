#pragma once
// The keys of "ry_config.ini" as the loader knows them, for references and
// tools that list them; reading them touches no setting.
#include <string>
#include <vector>

struct ConfigKeyInfo {
    std::string key;           // key in section "section_wr"
    std::string type;          // "real", "integer" or "byte" (0 .. 255)
    std::string default_text;  // default as the file writes it; empty: the model's joint limit
};

// Every key, in the order in which the file is read.
std::vector<ConfigKeyInfo> config_file_keys();
