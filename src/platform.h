// The platform layer: what the library and the tool need of the system
// beyond the standard library, with the Windows and POSIX forms side by side.
// Private to the project.
#ifndef ROWLENS_PLATFORM_H
#define ROWLENS_PLATFORM_H

#include "util.h"

#include <cstddef>
#include <cstdio>

// fseek/ftell over the platform's 64-bit positions; results as fseek/ftell.
int seek_position(std::FILE* stream, file_position offset, int origin);
file_position tell_position(std::FILE* stream);

// Opens path for writing in binary mode only if no file or link of that name
// exists yet (the check and the creation are one step), so that a name
// chosen for a temporary file never writes through somebody else's file.
// Null, with errno set, when it exists or cannot be made.
std::FILE* create_new_file(const char* path);

// Puts standard input, standard output and standard error in binary mode
// where the C runtime would otherwise turn each "\n" into "\r\n" (Windows),
// so that a table read from standard input, the listing and the reports are
// the same bytes on every platform. Elsewhere a no-op. Call it before
// anything is read from or written to the streams.
void use_binary_standard_streams();

// Whether the stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// A new, empty file for update in binary mode that goes when it is closed or
// the process ends: tmpfile on POSIX systems; on Windows, whose tmpfile
// writes into the root of the drive, a file in the user's temporary folder
// opened to be deleted on closing. Null, with errno set, when none can be made.
std::FILE* open_temporary_stream();

// Lets the C library skip the lock that it takes in every call on the
// stream, for a program of one thread that reads and writes the stream call
// by call (the listing makes a checked read for each value). A no-op where
// the library has no such switch.
void use_stream_without_locks(std::FILE* stream);

// Writes count bytes to the file behind stream, after what the stream's own
// buffer holds, without copying them into that buffer: for output that comes
// in large blocks already. Where the stream has no file descriptor (a memory
// stream) or the platform offers no such write (Windows), one fwrite. False
// when not every byte was taken; errno then tells why.
bool write_past_buffer(std::FILE* stream, const void* bytes, std::size_t count);

#endif
