#include "rowlens_version.h"

const char* rowlens_version() { return ROWLENS_VERSION_TEXT; }
