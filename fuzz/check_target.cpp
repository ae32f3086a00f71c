// Fuzz target for the layout check: every problem of the table at the start
// of the input and of the tables in its data cells, written to an output
// that nobody reads. The check reads the file only and never reports, so a
// report is a read that the system refuses.
#include "driver.h"
#include "rowgrid.h"

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    check_utf(open_input(data, size).get(), 0, open_output(64 * 1024).get());
}
