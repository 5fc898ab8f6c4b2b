#pragma once
// Small platform questions: file extensions, system statistics text, the
// default time zone's name, and the path hooks file code calls around file
// operations (no-ops on this platform).

#include <string>

/** True when the text after the path's last '.' equals extension, ignoring ASCII case; false without a '.'. */
bool hasFileExtension(const std::string& path, const std::string& extension);
/** The system statistics text shown by the script procedure (empty on this platform). */
std::string getSystemStatsText();
/** The IANA name of the system's default time zone (e.g. "Europe/Berlin"); empty when unknown. */
std::string getTimeZoneName();

/** Hook before a file operation on path; the options are platform specific. Returns 0 (nothing to adjust here). */
int adjustPlatformPath(std::string& path, bool option1, bool option2, bool option3);
/** Hook before a file operation on a wide path. Returns 0 (nothing to adjust here). */
int adjustPlatformWidePath(std::wstring& path, bool option1, bool option2);
/** Hook after a file operation on path. Returns 0 (nothing to release here). */
int releasePlatformPath(std::string& path);
