// The packer's reader: a document of the JSON form, read event by event
// through the JSON library's SAX interface, to a table model. Nothing of the
// document is held as a tree; each nested table is laid out to its bytes as
// soon as its JSON ends.
#ifndef ROWLENS_ROWGRID_PACK_READER_H
#define ROWLENS_ROWGRID_PACK_READER_H

#include "rowgrid_pack_files.h"
#include "rowgrid_pack_model.h"

#include <cstdio>
#include <memory>
#include <string>

namespace utf_pack {

// The top table of the document in json, whose name the reports give; bad
// input ends the process with a report of its place.
std::unique_ptr<table_build> read_document(std::FILE* json, const std::string& json_name, cell_folder& folder);

} // namespace utf_pack

#endif
