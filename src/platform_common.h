// What the platform files (platform_posix.cpp, platform_windows.cpp) and
// platform_common.cpp, which holds the parts that are the same on both, give
// each other. Private to the platform layer.
#ifndef ROWLENS_PLATFORM_COMMON_H
#define ROWLENS_PLATFORM_COMMON_H

#include "platform.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace rowlens_platform {

// A failed open, with errno's value and the system's words for it unless
// reason gives others.
inline opened_file failure(opened_file found, int error, std::string reason = {})
{
    found.error = error;
    found.reason = reason.empty() ? std::strerror(error) : std::move(reason);
    return found;
}

// Each read of a target asks the file: a seek back into what a buffer holds
// would give the bytes as they were when first read.
inline void unbuffered(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

// The signals that remove_on_termination_signal handles, of those that the
// system has.
std::span<const int> termination_signals();

// Removes a file's name, or a folder's with all that it holds, from within a
// signal handler: with only the calls that one may make.
void remove_in_signal_handler(const char* path, bool folder);

} // namespace rowlens_platform

#endif
