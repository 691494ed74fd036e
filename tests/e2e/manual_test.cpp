// SPDX-License-Identifier: MIT
// The manual page's examples: every `.Dl $ start ...` line of its EXAMPLES
// section is run through the start under test, split as a POSIX shell splits
// it, in a sandbox whose opener is the recording fixture, and must end as the
// page says it does. The README's command examples are pasted into bash as
// they are written, and must reach the command as they read.
#include "launch_support.h"

#include <functional>
#include <set>
#include <sstream>

using namespace launch_support;

namespace {

// The page's example commands, with mdoc's escapes for a backslash and a
// minus undone.
std::vector<std::string> page_examples()
{
    std::ifstream page(std::string(SOURCE_DIR) + "/docs/start.1");
    std::vector<std::string> out;
    bool in_examples = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".Sh ", 0) == 0) in_examples = line == ".Sh EXAMPLES";
        if (!in_examples || line.rfind(".Dl $ ", 0) != 0) continue;
        std::string command;
        for (size_t i = 6; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'e' || line[i + 1] == '-')) {
                command += line[++i] == 'e' ? '\\' : '-';
            } else
                command += line[i];
        }
        out.push_back(command);
    }
    return out;
}

// The words of a command as a POSIX shell splits them: blanks separate,
// single quotes keep everything, double quotes keep all but \" \\ \$ \`,
// and a backslash outside quotes keeps the next character.
std::vector<std::string> shell_words(const std::string &command)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); i++) {
        char c = command[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t end = command.find('\'', i + 1);
            if (end == std::string::npos) ADD_FAILURE() << "unterminated quote in: " << command;
            word += command.substr(i + 1, end - i - 1);
            i = end == std::string::npos ? command.size() : end;
        } else if (c == '"') {
            for (i++; i < command.size() && command[i] != '"'; i++) {
                if (command[i] == '\\' && i + 1 < command.size() &&
                    std::string("\"\\$`").find(command[i + 1]) != std::string::npos)
                    i++;
                word += command[i];
            }
            if (i >= command.size()) ADD_FAILURE() << "unterminated quote in: " << command;
        } else if (c == '\\' && i + 1 < command.size())
            word += command[++i];
        else
            word += c;
    }
    if (in_word) words.push_back(word);
    return words;
}

// What an example left behind: start's result and what the opener recorded.
struct outcome {
    const temp_dir &sandbox;
    result r;
    record opener;
};

struct example {
    const char *name;
    std::string command; // as the reader of the page types it
    int status;
    std::function<void(const outcome &)> check;
};

// Names an example by its command in the test's listing.
void PrintTo(const example &e, std::ostream *os) { *os << e.command; }

void expect_opened(const outcome &o, const std::string &target)
{
    ASSERT_TRUE(o.opener.present) << "the opener was not run";
    std::vector<std::string> argv = o.opener.all("argv");
    EXPECT_EQ(argv, (std::vector<std::string>{OPENER_BINARY, target}));
}

const std::vector<example> &examples()
{
    static const std::vector<example> table = {
        {"OpensADocument", "start /unix notes.txt", 0,
         [](const outcome &o) { expect_opened(o, o.sandbox / "notes.txt"); }},
        {"OpensAUrl", "start 'https://example.org/search?q=start&lang=en'", 0,
         [](const outcome &o) { expect_opened(o, "https://example.org/search?q=start&lang=en"); }},
        {"RunsAHostProgramAtLowPriority", "start /b /low /wait nice", 0,
         [](const outcome &o) { EXPECT_EQ(o.r.out, "19\n"); }},
        {"EndsWithTheProgramsStatus", "start /wait sh -c 'exit 3'", 3,
         [](const outcome &o) { EXPECT_EQ(o.r.out, ""); }},
        {"OpensWithAGivenApplication", "start /progIDOpen org.example.Editor notes.txt", 0,
         [](const outcome &o) {
             expect_opened(o, o.sandbox / "notes.txt");
             EXPECT_EQ(o.opener.env("MOSSOPENER_CLASS"), "org.example.Editor");
         }},
        {"PrintsTheUsage", "start '/?'", 1,
         [](const outcome &o) {
             EXPECT_EQ(o.r.out.rfind("Start a program, or open a document", 0), 0u) << o.r.out;
             EXPECT_NE(o.r.out.find("/ProgIDOpen"), std::string::npos) << o.r.out;
         }},
        {"ShowsTheSearch", "MOSSDEBUG=trace+start start notepad", 1,
         [](const outcome &o) {
             EXPECT_EQ(o.r.out, failure("The system cannot find the file specified."));
             EXPECT_NE(o.r.err.find(":trace:start:search_path Searching in "), std::string::npos) << o.r.err;
             EXPECT_NE(o.r.err.find("notepad"), std::string::npos) << o.r.err;
         }},
    };
    return table;
}

// Runs an example as a shell would: leading NAME=VALUE words set the
// environment, the rest is start's command line. The sandbox holds the files
// the examples name; the opener records instead of reaching a desktop.
outcome run_example(const temp_dir &sandbox, const std::string &command)
{
    sandbox.write("notes.txt", "notes\n");
    const std::string record_file = sandbox / "opener.out";
    options o;
    o.cwd = sandbox.path();
    o.timeout_ms = 20000;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["PATHEXT"] = std::nullopt;
    o.env["MOSSDEBUG"] = std::nullopt;
    o.env["MOSSOPENER"] = OPENER_BINARY;
    o.env["OPENER_OUT"] = record_file;
    o.env["OPENER_EXIT"] = std::nullopt;
    o.env["HOME"] = sandbox.path();
    o.env["XDG_DATA_HOME"] = sandbox / "share";

    std::vector<std::string> words = shell_words(command);
    size_t first = 0;
    for (; first < words.size(); first++) {
        size_t eq = words[first].find('=');
        if (eq == std::string::npos || eq == 0) break;
        o.env[words[first].substr(0, eq)] = words[first].substr(eq + 1);
    }
    if (first >= words.size() || words[first] != "start") {
        ADD_FAILURE() << "not a command of start: " << command;
        return {sandbox, {}, {}};
    }
    std::vector<std::string> args(words.begin() + (long)first + 1, words.end());
    result r = run(with_start(args), o);
    // Without /wait, start may end before the opener has written its record.
    bool waits = std::find(args.begin(), args.end(), "/wait") != args.end();
    if (r.status == 0 && !waits) eventually([&] { return exists(record_file); });
    return {sandbox, r, read_record(record_file)};
}

class ManualExample : public testing::TestWithParam<example> {};

} // namespace

TEST(ManualPage, EveryExampleHasItsCheck)
{
    std::set<std::string> page, checked;
    for (const std::string &c : page_examples()) EXPECT_TRUE(page.insert(c).second) << "twice on the page: " << c;
    for (const example &e : examples()) checked.insert(e.command);
    EXPECT_EQ(page, checked);
}

TEST_P(ManualExample, EndsAsThePageSays)
{
    const example &e = GetParam();
    temp_dir sandbox;
    outcome o = run_example(sandbox, e.command);
    ASSERT_FALSE(o.r.timed_out) << e.command;
    EXPECT_EQ(o.r.status, e.status) << e.command << "\n" << o.r.out << o.r.err;
    e.check(o);
}

INSTANTIATE_TEST_SUITE_P(Examples, ManualExample, testing::ValuesIn(examples()),
                         [](const testing::TestParamInfo<example> &info) { return std::string(info.param.name); });

// The page's caveat: -h, --help, --version and -- are no options but
// targets, looked for as programs: found along PATH, they run; not found,
// start says so and ends with 1.
TEST(ManualPage, DashedWordsAreTargetsAsTheCaveatsSay)
{
    temp_dir found, nowhere;
    options o;
    o.env["PATHEXT"] = std::nullopt;
    o.env["MOSSDEBUG"] = std::nullopt;
    o.timeout_ms = 20000;
    for (const std::string word : {"-h", "--help", "--version", "--"}) {
        found.write(word, "#!/bin/sh\necho \"ran $0\"\n", 0755);
        o.cwd = nowhere.path();
        o.env["PATH"] = found.path();
        result ran = run(with_start({"/b", "/wait", word}), o);
        EXPECT_EQ(ran.status, 0) << word << ": " << ran.out << ran.err;
        EXPECT_EQ(ran.out, "ran " + (found / word) + "\n") << word;
        o.env["PATH"] = nowhere.path();
        result missing = run(with_start({"/b", "/wait", word}), o);
        EXPECT_EQ(missing.status, 1) << word;
        EXPECT_EQ(missing.out, failure("The system cannot find the file specified.")) << word;
    }
}

// Every command of the README's indented blocks (not the synopsis, whose
// brackets are placeholders), given to bash as a reader pastes it, under
// failglob, in an empty folder: bash must give each word as it reads, its
// quotes removed and nothing else, so that no backslash of a DOS path is
// lost and no `?` or `*` is taken as a pattern.
TEST(Readme, CommandExamplesReachTheCommandAsWritten)
{
    if (image_form()) GTEST_SKIP() << "this reads the README, whatever the form: the host form's run makes it";
    std::ifstream readme(std::string(SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    temp_dir empty;
    int examples = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("    ", 0) != 0 || line.rfind("    start [", 0) == 0) continue;
        const std::string command = line.substr(4);
        std::vector<std::string> as_read;
        std::istringstream words(command);
        for (std::string word; words >> word;) {
            if (word[0] == '#') break;
            std::string unquoted;
            for (char c : word)
                if (c != '\'' && c != '"') unquoted += c;
            as_read.push_back(unquoted);
        }
        options o;
        o.cwd = empty.path();
        result r = run(
            {"/bin/bash", "-c", "shopt -s failglob; eval \"set -- $1\" && printf '%s\\n' \"$@\"", "bash", command}, o);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        std::vector<std::string> as_bash_gives;
        std::istringstream given(r.out);
        for (std::string word; std::getline(given, word);) as_bash_gives.push_back(word);
        EXPECT_EQ(as_bash_gives, as_read) << command;
        examples++;
    }
    EXPECT_GE(examples, 5) << "the README's command examples were not found";
}
