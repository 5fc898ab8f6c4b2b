#include "utilities/OrboFilesException.h"

#include "utilities/Exceptions.h"

namespace OrboFiles
{

Exception::Exception(const std::string& message, const Path& path, int32_t code)
    : message(message), path(path), resultCode(code), text(message)
{
    // Built once here rather than on the first what(): what() is const and may
    // be called from several threads, and must never throw.
    if (!path.isEmpty())
    {
        text += " : ";
        // The native bytes are the UTF-8 of toString(), and stay readable when
        // they are not valid UTF-8.
        text += path.getNativePath();
        if (path.isFolderPath() && path.getNativePath() != "/")
            text += '/';
    }
    if (code != 0)
        text += " [" + std::to_string(code) + "]";
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return text.c_str();
}

void throwError(const char* message, const Path& path, int32_t code)
{
    // Arguments are copied into locals first: the traced throw evaluates its
    // expression twice and tracing in between may change errno.
    const std::string messageCopy(message);
    const Path pathCopy(path);
    const int32_t codeCopy = code;
    TRACED_THROW(Exception(messageCopy, pathCopy, codeCopy));
}

} // namespace OrboFiles
