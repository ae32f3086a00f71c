// What util.cpp offers the library's own modules beyond the public util.h.
#ifndef ROWLENS_UTIL_HOOKS_H
#define ROWLENS_UTIL_HOOKS_H

namespace rowlens_util {

// A module that holds output for standard output in a buffer of its own (the
// listing does) registers here the function that hands it on; every report
// calls it before it flushes standard output, so that the output comes out
// ahead of the report. A null function registers none.
void set_held_output_flush(void (*flush)());

} // namespace rowlens_util

#endif
