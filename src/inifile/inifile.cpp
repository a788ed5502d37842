#include "inifile/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "debug/log_write_buf.h"

namespace {

// printf into a std::string sized by a first measuring pass, so that any
// number (a float near 3.4e38 prints 46 characters with "%f") fits.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

// C conversions of the stored text: like atoi (strtol narrowed to int) and atof.
int text_to_int(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }
double text_to_double(const std::string& s) { return strtod(s.c_str(), nullptr); }

}  // namespace

std::string ini_format_int(int value) { return format_text("%d", value); }
std::string ini_format_double(double value) { return format_text("%f", value); }

IniFile::IniFile() = default;

IniFile::IniFile(const char* path) { (void)open(path); }  // the result is not reported, as declared

IniFile::IniFile(const std::string& path) { (void)open(path); }

IniReadResult IniFile::open(const char* path) {
    path_ = path ? path : "";
    return read_file();
}

IniReadResult IniFile::open(const std::string& path) { return open(path.c_str()); }

IniReadResult IniFile::load() { return read_file(); }

IniWriteResult IniFile::save() { return write_file(); }

IniWriteResult IniFile::truncate() {
    FILE* f = fopen(path_.c_str(), "w+");
    if (!f) return IniWriteResult::kFailed;
    fclose(f);
    return IniWriteResult::kOk;
}

void IniFile::print() const {
    for (const auto& [name, keys] : sections_) {
        stdout_printf("[%s]\n", name.c_str());
        for (const auto& [key, value] : keys) stdout_printf("%s=%s\n", key.c_str(), value.c_str());
        stdout_printf("\n");
    }
}

bool IniFile::read_line(FILE* f, std::string& line) {
    char buf[1024];  // one piece: at most 1023 characters
    if (!fgets(buf, sizeof(buf), f)) return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') --n;
    // A CR before the LF belongs to the line end, and so does one ending a
    // last line without LF: else that line's value would keep a CR that the
    // same line reads without once the file is saved.
    if (n > 0 && buf[n - 1] == '\r') --n;
    line.assign(buf, n);
    return true;
}

bool IniFile::trim(std::string& text) {
    // CR counts as blank: a name or value that ended in CRs ("k=1\r\r\n")
    // would keep all but the line end's one, and lose them once the file is
    // saved and read again.
    const char* blanks = " \t\r";
    const size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) {
        text.clear();
        return false;
    }
    const size_t e = text.find_last_not_of(blanks);
    text = text.substr(b, e - b + 1);
    return true;
}

IniReadResult IniFile::read_file() {
    // Non-blocking open: opening a FIFO without a writer must not hold the
    // caller for ever. Only a regular file holds settings: a directory, FIFO
    // or device at the path counts as no file at all (a directory would read
    // as empty and pass for a file of defaults).
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return IniReadResult::kNoFile;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return IniReadResult::kNoFile;
    }
    // The whole file is taken into memory first, at most kIniMaxBytes of it,
    // so that a path to an endless device (/dev/zero) or a huge file is
    // refused instead of read for ever.
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or nothing to read (an empty FIFO)
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kIniMaxBytes) {
            ::close(fd);
            return IniReadResult::kTooLarge;
        }
    }
    ::close(fd);
    if (text.empty()) return IniReadResult::kOk;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return IniReadResult::kNoFile;
    std::string line;
    std::string section;
    bool have_section = false;
    IniReadResult result = IniReadResult::kOk;
    while (read_line(f, line)) {
        if (line.empty()) continue;
        const size_t lb = line.find('[');
        if (lb != std::string::npos) {
            const size_t rb = line.find(']');
            // A "]" before the "[" holds no name either.
            if (rb == std::string::npos || rb < lb) {
                result = IniReadResult::kMalformed;
                break;
            }
            std::string name = line.substr(lb + 1, rb - lb - 1);
            if (!trim(name)) {
                result = IniReadResult::kMalformed;
                break;
            }
            section = name;
            have_section = true;
            sections_[section];  // a header alone still makes the section
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // blank lines, comments, anything else
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (!trim(key) || !trim(value) || !have_section) {
            result = IniReadResult::kMalformed;
            break;
        }
        sections_[section][key] = value;
    }
    fclose(f);
    return result;
}

IniWriteResult IniFile::write_file_to(const std::string& path, bool fsync_file) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return IniWriteResult::kFailed;
    bool ok = true;
    for (const auto& [name, keys] : sections_) {
        ok = ok && fprintf(f, "[%s]\n", name.c_str()) >= 0;
        for (const auto& [key, value] : keys) ok = ok && fprintf(f, "%s=%s\n", key.c_str(), value.c_str()) >= 0;
        ok = ok && fputs("\n", f) >= 0;
    }
    ok = (fflush(f) == 0) && ok;
    if (fsync_file) ok = (fsync(fileno(f)) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    return ok ? IniWriteResult::kOk : IniWriteResult::kFailed;
}

IniWriteResult IniFile::write_file() const { return write_file_to(path_, false); }

IniLookup IniFile::get_string(const std::string& section, const std::string& key, const char* def,
                              std::string& out) const {
    const auto s = sections_.find(section);
    if (s != sections_.end()) {
        const auto k = s->second.find(key);
        if (k != s->second.end()) {
            out = k->second;
            return IniLookup::kFound;
        }
    }
    out = def ? def : "";
    return IniLookup::kDefaultUsed;
}

IniLookup IniFile::get_value(const std::string& section, const std::string& key, const char* def,
                             std::string& out) const {
    return get_string(section, key, def, out);
}

IniLookup IniFile::get_uchar(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const {
    std::string text;
    const IniLookup r = get_string(section, key, ini_format_int(def).c_str(), text);
    *out = static_cast<uint8_t>(text_to_int(text));  // keeps the low 8 bits
    return r;
}

IniLookup IniFile::get_bool(const std::string& section, const std::string& key, uint8_t def, uint8_t* out) const {
    return get_uchar(section, key, def, out);
}

IniLookup IniFile::get_int(const std::string& section, const std::string& key, int def, int* out) const {
    std::string text;
    const IniLookup r = get_string(section, key, ini_format_int(def).c_str(), text);
    *out = text_to_int(text);
    return r;
}

IniLookup IniFile::get_double(const std::string& section, const std::string& key, double def, double* out) const {
    std::string text;
    const IniLookup r = get_string(section, key, ini_format_double(def).c_str(), text);
    *out = text_to_double(text);
    return r;
}

void IniFile::set_string(const std::string& section, const std::string& key, const std::string& value) {
    sections_[section][key] = value;
}

void IniFile::set_int(const std::string& section, const std::string& key, int value) {
    set_string(section, key, ini_format_int(value));
}

void IniFile::set_double(const std::string& section, const std::string& key, double value) {
    set_string(section, key, ini_format_double(value));
}

IniWriteResult IniFile::save_replace(int (*before_rename)(const char* tmp_path)) const {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
    std::string tmp = path_ + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return IniWriteResult::kFailed;
    close(fd);
    // The replacement keeps the permissions of the file it replaces.
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
    if (write_file_to(tmp, true) != IniWriteResult::kOk || (before_rename && before_rename(tmp.c_str()) != 0) ||
        rename(tmp.c_str(), path_.c_str()) != 0) {
        unlink(tmp.c_str());
        return IniWriteResult::kFailed;
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return IniWriteResult::kFailed;
    const int r = fsync(dfd);
    close(dfd);
    return r == 0 ? IniWriteResult::kOk : IniWriteResult::kFailed;
}
