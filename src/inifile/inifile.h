#pragma once
// Ini text file in memory: sections of key=value lines, both kept sorted by
// byte-wise comparison and written back in that order.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// Largest file read_file takes, bytes; a configuration is a few kilobytes.
constexpr size_t kIniMaxBytes = 1024 * 1024;

// Result of reading the file (open, load, read_file).
enum class IniReadResult : int {
    kOk = 0,         // the whole file was read (an empty file too)
    kMalformed = -1, // a malformed line: what came before it stays
    kNoFile = -2,    // the file cannot be opened or is not a regular file (the owner decides what that means)
    kTooLarge = -3,  // the file holds more than kIniMaxBytes: nothing was read
};
// Result of writing the file (save, truncate, write_file, write_file_to, save_replace).
enum class IniWriteResult : int {
    kOk = 0,
    kFailed = -1,  // the file could not be written, flushed or replaced
};
// Result of the typed getters.
enum class IniLookup : int {
    kFound = 0,         // the key was found: its value was converted
    kDefaultUsed = -1,  // the key or its section is absent: the default was converted
};

class IniFile {
public:
    using Section = std::map<std::string, std::string>;

    IniFile();
    explicit IniFile(const char* path);         // reads the file; the result is not reported
    explicit IniFile(const std::string& path);

    [[nodiscard]] IniReadResult open(const char* path);  // sets the path and reads: see read_file
    [[nodiscard]] IniReadResult open(const std::string& path);
    [[nodiscard]] IniReadResult load();         // reads the file at the path again
    [[nodiscard]] IniWriteResult save();        // write_file
    [[nodiscard]] IniWriteResult truncate();    // empties the file: kFailed when it cannot be opened
    void print() const;

    // Typed getters: the value of the key, or the default when it is absent.
    [[nodiscard]] IniLookup get_string(const std::string& section, const std::string& key, const char* def,
                         std::string& out) const;
    [[nodiscard]] IniLookup get_value(const std::string& section, const std::string& key, const char* def,
                        std::string& out) const;
    [[nodiscard]] IniLookup get_uchar(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const;
    [[nodiscard]] IniLookup get_bool(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const;
    [[nodiscard]] IniLookup get_int(const std::string& section, const std::string& key, int def, int* out) const;
    [[nodiscard]] IniLookup get_double(const std::string& section, const std::string& key, double def, double* out) const;

    void set_string(const std::string& section, const std::string& key, const std::string& value);
    void set_int(const std::string& section, const std::string& key, int value);
    void set_double(const std::string& section, const std::string& key, double value);

    // Reads the file at the path into the content.
    [[nodiscard]] IniReadResult read_file();
    // Writes the content to the path.
    [[nodiscard]] IniWriteResult write_file() const;
    // Writes the content to another path, flushed to storage (fsync) before it
    // is closed. Used for replacing a file through a temporary one.
    [[nodiscard]] IniWriteResult write_file_to(const std::string& path, bool fsync_file) const;
    // Replaces the file at the path without ever leaving it half written: the
    // content goes to a temporary file in the same directory, which is flushed
    // to storage, renamed over the old file, and the directory is flushed.
    // `before_rename` (may be null) runs after the temporary file is complete;
    // a non-zero result abandons the replacement (the temporary file is
    // removed and the old file stays as it was). kFailed on any failure.
    [[nodiscard]] IniWriteResult save_replace(int (*before_rename)(const char* tmp_path) = nullptr) const;
    // Next line without its line end (pieces of at most 1023 characters):
    // false at the end of the file.
    [[nodiscard]] static bool read_line(FILE* f, std::string& line);
    // Strips blanks, tabs and CRs at both ends: false when nothing is left.
    [[nodiscard]] static bool trim(std::string& text);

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
