// SPDX-License-Identifier: MIT
// The Windows build's image: format, subsystem, entry point, imports and the
// string table, read with the cross toolchain's binutils. The image is the one
// that the Windows build in WINDOWS_BUILD_DIR names as its output; without a
// configured Windows build the checks are skipped.
#include "support/run.h"
#include "support/under_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

using namespace testing_support;

namespace {

// Each test reads the image through the binutils; the image itself is not run. SetUp fills the
// three paths that the tests and dump rely on.
class WindowsImage : public ::testing::Test {
protected:
    // The order separates a skip from a failure: without a configured build the test is skipped,
    // but once start-image.txt can be opened, a missing image name, objdump or image fails it.
    // Either way SetUp returns early and gtest does not run the test's body.
    void SetUp() override
    {
        if (image_form())
            GTEST_SKIP() << "these checks read the image file and run no program: the host form's run makes them";
        objdump = find_tool("x86_64-w64-mingw32-objdump");
        // An empty windres is not checked here, so its absence fails the string table test alone.
        windres = find_tool("x86_64-w64-mingw32-windres");
        const std::string dir = WINDOWS_BUILD_DIR;
        if (dir.empty()) GTEST_SKIP() << "no Windows build is given (START_WINDOWS_BUILD_DIR is empty)";
        std::ifstream where(dir + "/start-image.txt");
        if (!where)
            GTEST_SKIP() << "no Windows build is configured in " << dir
                         << ": configure it (cmake --preset windows) to check its image";
        ASSERT_TRUE(std::getline(where, image) && !image.empty()) << dir << "/start-image.txt names no image";
        ASSERT_FALSE(objdump.empty()) << "the cross toolchain's binutils are not installed";
        ASSERT_EQ(access(image.c_str(), R_OK), 0) << image << " is missing: the Windows build did not make it";
    }
    // Gives objdump's output for one flag. A failed run is recorded with EXPECT because ASSERT
    // cannot return from a function that has a value.
    std::string dump(const std::string &flag)
    {
        result r = run({objdump, flag, image});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string objdump, windres, image;
};

// Reads the first hexadecimal number after the name and blanks, so "Magic 020b" gives 0x20b. The
// blanks required after the name keep "Subsystem" from matching inside "MajorSubsystemVersion".
// With no match it gives all ones, which equals none of the constants expected here.
unsigned long long hex_field(const std::string &text, const std::string &name)
{
    std::smatch m;
    std::regex re(name + "\\s+([0-9a-fA-F]+)");
    if (!std::regex_search(text, m, re)) return ~0ull;
    return std::stoull(m[1], nullptr, 16);
}

} // namespace

TEST_F(WindowsImage, IsAConsolePe32PlusForX86_64)
{
    EXPECT_NE(dump("-f").find("file format pei-x86-64"), std::string::npos);
    std::string p = dump("-p");
    EXPECT_EQ(hex_field(p, "Magic"), 0x20bull);
    EXPECT_EQ(hex_field(p, "Subsystem"), 3ull);
}

// The image is stripped; the linker's map beside it says where each routine lies.
TEST_F(WindowsImage, EntersAtWmainCrtStartup)
{
    std::string p = dump("-p");
    // The header holds the entry point relative to the image base, while the map lists full
    // addresses: base 0x140000000 and entry 0x1000 compare as 0x140001000.
    unsigned long long entry = hex_field(p, "ImageBase") + hex_field(p, "AddressOfEntryPoint");
    std::string map = read_file(std::string(WINDOWS_BUILD_DIR) + "/start.map");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(map, m, std::regex("\\n\\s+0x([0-9a-f]+)\\s+wmainCRTStartup\\n")))
        << "the linker's map names no wmainCRTStartup";
    EXPECT_EQ(entry, std::stoull(m[1], nullptr, 16));
    EXPECT_EQ(dump("-t").find("wmainCRTStartup"), std::string::npos) << "the image keeps its symbol table";
}

TEST_F(WindowsImage, ImportsOnlyThePlatformDlls)
{
    std::string p = dump("-p");
    std::set<std::string> dlls;
    std::regex re("DLL Name: (\\S+)");
    for (auto it = std::sregex_iterator(p.begin(), p.end(), re); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        // Windows ignores case in DLL names, so spellings such as KERNEL32.dll must compare equal.
        // The cast keeps a negative char from reaching tolower, where it would be undefined.
        for (char &c : name) c = (char)tolower((unsigned char)c);
        dlls.insert(name);
    }
    // Equality works both ways: an additional DLL fails, and so does one no longer imported.
    EXPECT_EQ(dlls, (std::set<std::string>{"kernel32.dll", "user32.dll", "shell32.dll", "ucrtbase.dll"}));
}

// The process entry takes the argument vector and the environment from the
// runtime, as Windows' own entry does, and passes both to wmain.
TEST_F(WindowsImage, ImportsTheRuntimesStartUpCalls)
{
    std::string p = dump("-p");
    size_t ucrt = p.find("DLL Name: ucrtbase.dll");
    ASSERT_NE(ucrt, std::string::npos) << p;
    // Cuts out this DLL's block, up to the blank line after it, so that another DLL's import
    // cannot satisfy the check. If no blank line follows, the length is still large enough to
    // reach the end.
    std::string imports = p.substr(ucrt, p.find("\n\n", ucrt) - ucrt);
    for (const char *name : {"_configure_wide_argv", "_initialize_wide_environment", "_get_initial_wide_environment",
                             "__p___argc", "__p___wargv", "_set_app_type", "exit"})
        EXPECT_TRUE(std::regex_search(imports, std::regex(std::string("\\s") + name + "\n")))
            << name << " is not imported from ucrtbase.dll:\n"
            << imports;
}

TEST_F(WindowsImage, CarriesTheStringTable)
{
    ASSERT_FALSE(windres.empty());
    // windres turns the compiled resources back into script text, which the searches below match
    // literally.
    result r = run({windres, "-i", image, "-O", "rc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LANGUAGE 9, 1"), std::string::npos);
    // The doubled backslash matches the two characters that the script shows for a line break
    // inside a string; a plain \n in these patterns is a real line end.
    EXPECT_NE(r.out.find("  101, \"Start a program, or open a document in the program normally used for files\\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("/?             Display this help and exit.\\n\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("  103, \"Application could not be started, or no application associated with the "
                         "specified file.\\nShellExecuteEx failed\"\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  104, \"Could not translate the specified Unix filename to a DOS filename.\"\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("  102,"), std::string::npos);
}
