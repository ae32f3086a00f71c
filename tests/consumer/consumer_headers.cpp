#include "rowgrid.h"
#include "rowlens_version.h"
#include "util.h"

#include <cstdio>
#include <cstring>

static_assert(ROWLENS_VERSION_NUMBER ==
              ROWLENS_VERSION_MAJOR * 10000 + ROWLENS_VERSION_MINOR * 100 + ROWLENS_VERSION_PATCH);

int main(int argc, char** argv)  // consumer_headers items.utf: the version, and the table's row count
{
    std::FILE* table = argc == 2 ? std::fopen(argv[1], "rb") : nullptr;
    if (table == nullptr) return 1;
    // The installed library is the one that the installed headers describe.
    if (std::strcmp(rowlens_version(), ROWLENS_VERSION_TEXT) != 0) return 2;
    const utf_walk_result result = query_utf(table, 0, nullptr);
    std::printf("%d.%d.%d %s: %u rows\n", ROWLENS_VERSION_MAJOR, ROWLENS_VERSION_MINOR, ROWLENS_VERSION_PATCH,
                ROWLENS_VERSION_STAGE, result.rows);
    std::fclose(table);
}
