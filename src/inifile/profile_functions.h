#pragma once
// C-style profile functions that work on an ini file directly, line by line:
// blanks and tabs are dropped, lines starting with "#", ";" or "//" are
// skipped, and section and key names compare without regard to case.
// Text results are bounded by the caller's buffer size and always terminated.

// Value of `key` in `section`, or `def`, copied into out (at most size - 1
// characters); returns the number of characters copied.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int size,
                            const char* file);
// Integer value of `key` in `section` (C atoi), or `def` when absent.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Sets `key` in `section` to `value`, adding the key or the section when
// missing, and rewrites the file; 1 on success, 0 on failure.
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);
// Section names, each followed by a NUL, the list ended by a second NUL;
// returns the number of characters copied without the final NUL.
int GetPrivateProfileSectionNames(char* out, int size, const char* file);
// Not provided: always returns 0 and leaves out as an empty list.
int GetPrivateProfileSection(const char* section, char* out, int size, const char* file);
