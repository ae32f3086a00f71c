// The packer: an @UTF table from its JSON form. The reader turns the
// document into a table model, the layout turns the model into bytes, and
// the top table is written only once the document has parsed to its end,
// into a file that replaces the target once it is whole.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_reader.h"
#include "util.h"

#include <string>

using namespace utf_pack;

void pack_utf_json(std::FILE* json_stream, const char* json_name, const char* dir, const char* file)
{
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    const std::unique_ptr<table_build> table = read_document(json_stream, json_name, folder);

    replacement out;
    open_replacement(out, file);
    table_sink sink;
    sink.file = out.stream;
    use_stream_without_locks(sink.file);
    write_table(sink, *table, folder);
    put_in_place(out);
}

void pack_utf(const char* dir, const char* file)
{
    const std::string json_name = std::string(dir) + path_separator + "table.json";
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    std::FILE* json_stream = open_document(folder, json_name);
    pack_utf_json(json_stream, json_name.c_str(), dir, file);
    std::fclose(json_stream);
}
