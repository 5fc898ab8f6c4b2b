#pragma once
// The file library's one exception type: a fixed message, the path concerned
// (empty for failures that concern no file) and the operating system's result code.

#include <cstdint>
#include <exception>
#include <string>

#include "utilities/OrboFilesPath.h"

namespace OrboFiles
{

/** Result code of a read that ended before the requested count. */
constexpr int32_t kEndOfFileCode = -39;
/** Result code of a file that could not be found when opening it. */
constexpr int32_t kFileNotFoundCode = -43;

/** Failure of a file operation: "<message> : <path> [<code>]". */
class Exception : public std::exception
{
public:
    /** Stores message, path (may be empty) and code (0 when the system gave none). */
    Exception(const std::string& message, const Path& path, int32_t code);
    ~Exception() override;
    /** The message, then " : " and the path when there is one, then " [code]" when code is not 0. */
    const char* what() const noexcept override;
    /** The fixed message without path or code. */
    const std::string& getMessage() const noexcept { return message; }
    /** The path concerned (empty for conversions). */
    const Path& getPath() const noexcept { return path; }
    /** The operating system's result code, 0 when none. */
    int32_t code() const noexcept { return resultCode; }

private:
    std::string message;
    Path path;
    int32_t resultCode;
    std::string text;
};

/** Throws OrboFiles::Exception (message, path, code) through the traced throw. */
[[noreturn]] void throwError(const char* message, const Path& path, int32_t code);

} // namespace OrboFiles
