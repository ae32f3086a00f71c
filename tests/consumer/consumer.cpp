#include <rowlens/rowgrid.h>
#include <cstdio>

int main(int argc, char** argv)  // consumer items.utf: prints "second"
{
    std::FILE* table = argc == 2 ? std::fopen(argv[1], "rb") : nullptr;
    if (table == nullptr) return 1;
    char* strings = load_utf_string_table(table, 0);  // the table's strings, ours to free
    std::printf("%s\n", query_utf_string(table, 0, 1, "label", strings));  // row 1, column "label"
    free_utf_string_table(strings);
    std::fclose(table);
}
