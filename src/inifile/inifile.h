#pragma once
// Ini text file in memory: sections of key=value lines, both kept sorted by
// byte-wise comparison and written back in that order.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// Largest file read_file takes, bytes; a configuration is a few kilobytes.
constexpr size_t kIniMaxBytes = 1024 * 1024;

class IniFile {
public:
    using Section = std::map<std::string, std::string>;

    IniFile();
    explicit IniFile(const char* path);         // reads the file; the result is not reported
    explicit IniFile(const std::string& path);

    int open(const char* path);                 // sets the path and reads: see read_file
    int open(const std::string& path);
    int load();                                 // reads the file at the path again
    int save();                                 // write_file
    int truncate();                             // empties the file: 0, or -1 when it cannot be opened
    void print() const;

    // Typed getters: 0 when the key was found, -1 when the default was used.
    int get_string(const std::string& section, const std::string& key, const char* def, std::string& out) const;
    int get_value(const std::string& section, const std::string& key, const char* def, std::string& out) const;
    int get_uchar(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const;
    int get_bool(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const;
    int get_int(const std::string& section, const std::string& key, int def, int* out) const;
    int get_double(const std::string& section, const std::string& key, double def, double* out) const;

    int set_string(const std::string& section, const std::string& key, const std::string& value);
    int set_int(const std::string& section, const std::string& key, int value);
    int set_double(const std::string& section, const std::string& key, double value);

    // 0 at the end of the file, -1 at a malformed line (what came before stays),
    // -2 when the file cannot be opened or is not a regular file (the owner
    // decides what that means),
    // -3 when it holds more than kIniMaxBytes (nothing is read then).
    int read_file();
    // Writes the content to the path: 0, or -1 when it cannot be written.
    int write_file() const;
    // Writes the content to another path, flushed to storage (fsync) before it
    // is closed: 0, or -1. Used for replacing a file through a temporary one.
    int write_file_to(const std::string& path, bool fsync_file) const;
    // Replaces the file at the path without ever leaving it half written: the
    // content goes to a temporary file in the same directory, which is flushed
    // to storage, renamed over the old file, and the directory is flushed.
    // `before_rename` (may be null) runs after the temporary file is complete;
    // a non-zero result abandons the replacement (the temporary file is
    // removed and the old file stays as it was). 0, or -1 on any failure.
    int save_replace(int (*before_rename)(const char* tmp_path) = nullptr) const;
    // Next line without its line end (pieces of at most 1023 characters): 0, or -1 at the end.
    static int read_line(FILE* f, std::string& line);
    // Strips blanks, tabs and CRs at both ends: 0, or -1 when nothing is left.
    static int trim(std::string& text);

    const std::string& path() const { return path_; }
    const std::map<std::string, Section>& sections() const { return sections_; }
    void clear() { sections_.clear(); }

private:
    std::string path_;
    std::map<std::string, Section> sections_;
};

// Formatting helpers shared by the typed setters and getters ("%d" and "%f").
std::string ini_format_int(int value);
std::string ini_format_double(double value);
