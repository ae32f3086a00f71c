// Fuzz target for the layout check: every problem of the table at the start
// of the input and of the tables in its data cells, on standard output (the
// bounds tests read it). The check reads the file only, so a report is a
// read that the system refuses.
#include "driver.h"
#include "rowgrid.h"

#include <cstdio>

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    check_utf(open_input(data, size).get(), 0, stdout);
}
