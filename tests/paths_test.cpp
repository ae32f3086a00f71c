// Names and paths from outside input: one table of cases for the rule of
// what Windows reserves and for the two uses of it, the names that
// extraction makes and the paths that the packer takes.
#include "rowgrid_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(Paths, OneRuleForNamesAndPaths)
{
    const struct {
        const char* name;
        bool reserved;       // a device on Windows
        const char* safe;    // as extraction names it
        const char* refusal; // of the name as a path in table.json, or null
    } cases[] = {
        {"plain", false, "plain", nullptr},
        {"CON", true, "_CON", "a name that Windows reserves for a device"},
        {"con.txt", true, "_con.txt", "a name that Windows reserves for a device"},
        {"Nul .bin", true, "_Nul .bin", "a name that Windows reserves for a device"},
        {"aux.tar.gz", true, "_aux.tar.gz", "a name that Windows reserves for a device"},
        {"conin$", true, "_conin$", "a name that Windows reserves for a device"},
        {"COM0", true, "_COM0", "a name that Windows reserves for a device"},
        {"lpt9.x", true, "_lpt9.x", "a name that Windows reserves for a device"},
        {"COM\xc2\xb9", true, "_COM\xc2\xb9", "a name that Windows reserves for a device"},
        {"lpt\xc2\xb3.log", true, "_lpt\xc2\xb3.log", "a name that Windows reserves for a device"},
        {"COM10", false, "COM10", nullptr},
        {"COM\xc2\xb4", false, "COM\xc2\xb4", nullptr},  // only 1, 2 and 3 are devices
        {"console", false, "console", nullptr},
        {"xcon", false, "xcon", nullptr},
        {"trailing.", false, "trailing_", "a component that ends in a dot or a space"},
        {"trailing ", false, "trailing_", "a component that ends in a dot or a space"},
        {"nul. ", true, "nul__", "a component that ends in a dot or a space"},
        {".", false, "_", "a \".\" or \"..\" component"},
        {"..", false, "__", "a \".\" or \"..\" component"},
        {"", false, "_", "an empty path"},
        {"a/b", false, "a_b", nullptr},
        {"a//b", false, "a__b", "an empty component"},
        {"a/../b", false, "a_.._b", "a \".\" or \"..\" component"},
        {"a/nul/b", false, "a_nul_b", "a name that Windows reserves for a device"},
        {"/etc/passwd", false, "_etc_passwd", "an absolute path"},
        {"a\\b", false, "a_b", "a backslash (components are separated by '/')"},
        {"C:x", false, "C_x", "a colon (a drive letter or a stream name)"},
        {"bell\x07", false, "bell_", "a control character"},
        {"\xc2\x9b" "csi", false, "__csi", nullptr},  // C1: no path control, but no name either
        // Characters that show nothing or reorder the name, each byte replaced;
        // a letter of another script, a space of another width and an emoji stay.
        {"a\xe2\x80\xaetxt.exe", false, "a___txt.exe", nullptr},  // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", false, "___x___", nullptr},  // isolate and its end
        {"zero\xe2\x80\x8bwidth", false, "zero___width", nullptr},
        {"mark\xe2\x80\x8f", false, "mark___", nullptr},  // right-to-left mark
        {"\xef\xbb\xbf" "bom", false, "___bom", nullptr},
        {"soft\xc2\xad" "hyphen", false, "soft__hyphen", nullptr},
        {"line\xe2\x80\xa8sep", false, "line___sep", nullptr},
        {"tag\xf3\xa0\x80\x81", false, "tag____", nullptr},
        {"arabic\xd8\x9c", false, "arabic__", nullptr},
        {"\xce\xb1\xce\xb2", false, "\xce\xb1\xce\xb2", nullptr},
        {"em\xe2\x80\x83space", false, "em\xe2\x80\x83space", nullptr},
        {"\xf0\x9f\x98\x80", false, "\xf0\x9f\x98\x80", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf_paths::reserved_on_windows(c.name), c.reserved) << c.name;
        EXPECT_EQ(utf_paths::safe_name(c.name), c.safe) << c.name;
        const char* refusal = utf_paths::unsafe_path(c.name);
        EXPECT_STREQ(refusal, c.refusal) << c.name;
        // A name made safe is always a path that the packer takes.
        EXPECT_EQ(utf_paths::unsafe_path(utf_paths::safe_name(c.name)), nullptr) << c.name;
    }
    EXPECT_EQ(utf_paths::safe_name(nullptr), "_");
    EXPECT_EQ(utf_paths::safe_name(std::string(100, 'x').c_str()).size(), utf_paths::longest_name);
}

} // namespace
