// The generator refuses malformed or inconsistent schema data with a
// "file:line: message" and writes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kLibrary =
    "library lib\n"
    "schema test_schema\n"
    "types\n"
    "  stp_a  lib\n"
    "  stp_b  lib\n";

struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to the schema root
    const char* message;                      // expected in the output
};

const Case cases[] = {
    {"unknown attribute type",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  size stp_missing\nentity stp_b\n"}},
     "lib/x.types:2: unknown type 'stp_missing' in library lib"},
    {"unknown supertype",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a : stp_c\nentity stp_b\n"}},
     "lib/x.types:1: unknown supertype 'stp_c' of stp_a"},
    {"duplicate definition",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\n\nselect stp_a\n  _b stp_b\n"}},
     "lib/x.types:4: 'stp_a' is defined twice (first at"},
    {"duplicate in the list",
     {{"lib/library", std::string(kLibrary) + "  stp_a  lib\n"}, {"lib/x.types", "entity stp_a\nentity stp_b\n"}},
     "lib/library:6: 'stp_a' is listed twice (first on line 4)"},
    {"cycle of supertypes",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a : stp_b\nentity stp_b : stp_a\n"}},
     ": cycle of supertypes through stp_"},
    {"listed but not defined",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n"}},
     "lib/library:5: 'stp_b' is not defined in directory lib"},
    {"defined but not listed",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\nentity stp_c\n"}},
     "lib/x.types:3: 'stp_c' is defined here but library lib does not list it"},
    {"enumerators out of order",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nenum stp_b\n  one 1\n"}},
     "lib/x.types:3: enumerators are listed in the order of their values"},
    {"aggregate misnamed",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n  SetOfstp_b lib\n"},
      {"lib/x.types", "entity stp_a\naggregate SetOfstp_b SET stp_a\n"}},
     "lib/x.types:2: an aggregate of SET stp_a is named SetOfstp_a, not SetOfstp_b"},
    {"unknown keyword",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentitee stp_b\n"}},
     "lib/x.types:2: unknown definition 'entitee'"},
    {"alternative without underscore",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nselect stp_b\n  a stp_a\n"}},
     "lib/x.types:3: a select alternative's registered name starts with '_'"},
    {"repeated constituent",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\ncomplex stp_b : stp_a, stp_a\n"}},
     "lib/x.types:2: supertype 'stp_a' given twice"},
    {"complex type forced again before its first place",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n  stp_b lib\n  stp_a_and_b lib\n"
                      "complex_order\n  stp_a_and_b again\n  stp_a_and_b\n"},
      {"lib/x.types", "entity stp_a\nentity stp_b\ncomplex stp_a_and_b : stp_a, stp_b\n"}},
     "lib/library:8: 'stp_a_and_b' is ordered again before its first place"},
    {"moves in a cycle",
     {{"lib/library", std::string(kLibrary) + "force_load_moves\n  stp_a after stp_b\n  stp_b after stp_a\n"},
      {"lib/x.types", "entity stp_a\nentity stp_b\n"}},
     "lib/library:7: the moves through 'stp_a' form a cycle"},
    {"unknown origin directory",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a nowhere\n"}},
     "lib/library:4: no schema directory 'nowhere' for stp_a"},
};

std::string run(const fs::path& root, const fs::path& out, int& status) {
    fs::path log = root / "log.txt";
    std::string command = std::string(VELKGEN) + " " + root.string() + " lib " + out.string() +
                          " > " + log.string() + " 2>&1";
    status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GeneratorErrors, ReportFileAndLineAndWriteNothing) {
    for (const Case& c : cases) {
        fs::path root = fs::temp_directory_path() / ("velkgen_case_" + std::to_string(&c - cases));
        fs::remove_all(root);
        for (const auto& [rel, text] : c.files) {
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel) << text;
        }
        fs::path out = root / "out";
        int status = 0;
        std::string output = run(root, out, status);
        EXPECT_NE(status, 0) << c.name;
        EXPECT_NE(output.find(c.message), std::string::npos)
            << c.name << ": expected \"" << c.message << "\" in:\n" << output;
        EXPECT_FALSE(fs::exists(out)) << c.name << ": output written";
        fs::remove_all(root);
    }
}

// The force_load() calls of a generated schema file, in order.
std::vector<std::string> forced(const fs::path& schemaFile) {
    std::ifstream in(schemaFile);
    std::vector<std::string> out;
    std::string line, prefix = "    velktype_";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find("->force_load();") != std::string::npos)
            out.push_back(line.substr(prefix.size(), line.find("->") - prefix.size()));
    return out;
}

TEST(Generator, ForceLoadOrderFollowsTheLibrarysSettings) {
    const char* types =
        "entity stp_b\nentity stp_Z\nentity stp_c\nentity stp_d\n"
        "select stp_s\n  _b stp_b\n"
        "aggregate SetOfstp_c SET stp_c\n"
        "complex stp_b_and_c : stp_b, stp_c\n";
    const char* list = "types\n  stp_Z lib\n  stp_b lib\n  stp_c lib\n  stp_d lib\n  stp_s lib\n"
                       "  SetOfstp_c lib\n  stp_b_and_c lib\ncomplex_order\n  stp_b_and_c\n";
    struct Setting {
        const char* head;
        std::vector<std::string> expected;
    };
    const Setting settings[] = {
        {"", {"stp_s", "stp_Z", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_b_and_c"}},
        {"name_order nocase\n", {"stp_s", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_Z", "stp_b_and_c"}},
        {"force_load_first entities\n", {"stp_Z", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_s", "stp_b_and_c"}},
        {"force_load_moves\n  stp_c after stp_s\n",
         {"stp_s", "stp_c", "SetOfstp_c", "stp_Z", "stp_b", "stp_d", "stp_b_and_c"}},
    };
    fs::path root = fs::temp_directory_path() / "velkgen_order";
    for (const Setting& setting : settings) {
        fs::remove_all(root);
        fs::create_directories(root / "lib");
        std::ofstream(root / "lib/x.types") << types;
        std::ofstream(root / "lib/library") << "library lib\nschema s\n" << setting.head << list;
        int status = 0;
        std::string output = run(root, root / "out", status);
        ASSERT_EQ(status, 0) << output;
        EXPECT_EQ(forced(root / "out/src/schema.cpp"), setting.expected) << setting.head;
    }
    fs::remove_all(root);
}

TEST(Generator, SameInputGivesTheSameOutput) {
    fs::path a = fs::temp_directory_path() / "velkgen_same_a", b = fs::temp_directory_path() / "velkgen_same_b";
    fs::remove_all(a);
    fs::remove_all(b);
    std::string base = std::string(VELKGEN) + " " + SCHEMA_ROOT + " ap201 ";
    ASSERT_EQ(std::system((base + a.string()).c_str()), 0);
    ASSERT_EQ(std::system((base + b.string()).c_str()), 0);
    ASSERT_EQ(std::system(("diff -r " + a.string() + " " + b.string() + " > /dev/null").c_str()), 0);
    EXPECT_TRUE(fs::exists(a / "src/types/stp_address.cpp"));
    fs::remove_all(a);
    fs::remove_all(b);
}

// With --outputs the generator writes only when the files it writes are the
// listed ones, so the build's list of outputs cannot go stale unnoticed.
TEST(Generator, WritesOnlyTheListedOutputs) {
    fs::path root = fs::temp_directory_path() / "velkgen_outputs";
    fs::remove_all(root);
    fs::create_directories(root / "lib");
    std::ofstream(root / "lib/library") << kLibrary;
    std::ofstream(root / "lib/x.types") << "entity stp_a\nentity stp_b\n  a stp_a\n";
    int status = 0;
    ASSERT_EQ((run(root, root / "all", status), status), 0);
    std::string listed;
    for (const auto& e : fs::recursive_directory_iterator(root / "all"))
        if (e.is_regular_file()) listed += fs::relative(e.path(), root / "all").generic_string() + "\n";
    ASSERT_NE(listed.find("src/types/stp_b.cpp\n"), std::string::npos) << listed;
    std::string without = listed;
    without.erase(without.find("src/types/stp_b.cpp\n"), sizeof "src/types/stp_b.cpp\n" - 1);
    struct Expect {
        std::string list;
        const char* message;  // null: written
    };
    const Expect expects[] = {
        {listed, nullptr},
        {without, "1 not expected (first src/types/stp_b.cpp)"},
        {listed + "src/types/stp_c.cpp\n", "1 not written (first src/types/stp_c.cpp)"},
    };
    for (const Expect& e : expects) {
        fs::remove_all(root / "out");
        std::ofstream(root / "outputs") << e.list;
        std::string command = std::string(VELKGEN) + " " + root.string() + " lib " + (root / "out").string() +
                              " --outputs " + (root / "outputs").string() + " > " + (root / "log").string() +
                              " 2>&1";
        status = std::system(command.c_str());
        std::ifstream in(root / "log");
        std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!e.message) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(std::system(("diff -r " + (root / "all").string() + " " + (root / "out").string()).c_str()), 0);
        } else {
            EXPECT_NE(status, 0) << e.message;
            EXPECT_NE(output.find(e.message), std::string::npos) << output;
            EXPECT_FALSE(fs::exists(root / "out")) << e.message;
        }
    }
    fs::remove_all(root);
}

}  // namespace
