// The process-wide log: record format, thresholds, the banner, appending, literal
// message texts and the trace after a record that carries a failure.

#include "common/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/startup.h"
#include "common/version.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

using test::Record;

// Each test gets its own temporary directory with test.log inside it. TearDown resets the
// process-wide log, so setup made by one test does not carry over into the next.
class LogFile : public testing::Test {
   protected:
    void TearDown() override { log::logging_reset(); }

    // Parses the log file back into records with the shared helper, so tests compare levels,
    // messages and trace lines rather than raw text.
    std::vector<Record> records() { return test::read_records(file_); }

    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "test.log";
};

TEST(RecordFormat, StampLevelMessage) {
    // The groups are year, month, day, hour, minute, second, milliseconds, level name and message.
    // Groups 8 and 9 are checked directly, and the first six are rebuilt into a time below.
    const std::regex format(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}): ([A-Z]+): (.*))");
    struct Case {
        log::Level level;
        const char* name;
    };
    for (Case c : {Case{log::Level::debug, "DEBUG"}, Case{log::Level::info, "INFO"}, Case{log::Level::error, "ERROR"},
                   Case{log::Level::critical, "CRITICAL"}}) {
        // before and after bracket the call. The parsed stamp must fall within one second either
        // side of them, which allows for a call that crosses a second boundary.
        std::time_t before = std::time(nullptr);
        std::string record = log::format_record(c.level, "a: b %s");
        std::time_t after = std::time(nullptr);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record, match, format)) << record;
        EXPECT_EQ(match[8], c.name);
        // format_record fills nothing, so a "%s" in the message comes back as it was given.
        EXPECT_EQ(match[9], "a: b %s");
        // The stamp is the local time of the record.
        std::tm stamp{};
        stamp.tm_year = std::stoi(match[1]) - 1900;
        stamp.tm_mon = std::stoi(match[2]) - 1;
        stamp.tm_mday = std::stoi(match[3]);
        stamp.tm_hour = std::stoi(match[4]);
        stamp.tm_min = std::stoi(match[5]);
        stamp.tm_sec = std::stoi(match[6]);
        // A tm_isdst of -1 lets mktime decide whether daylight saving applied, so a local stamp
        // converts back to a time_t comparable with time().
        stamp.tm_isdst = -1;
        std::time_t when = std::mktime(&stamp);
        EXPECT_GE(when, before - 1) << record;
        EXPECT_LE(when, after + 1) << record;
    }
}

// level_from_name accepts only the exact upper-case names that level_name gives. Lower case, a
// trailing blank, an empty name and names of no level all yield nullopt.
TEST(Levels, NamesRoundTripAndNothingElseIsALevel) {
    for (log::Level level : {log::Level::debug, log::Level::info, log::Level::error, log::Level::critical}) {
        EXPECT_EQ(log::level_from_name(log::level_name(level)), level);
    }
    for (const char* name : {"", "info", "WARNING", "DEBUG ", "FATAL"}) {
        EXPECT_EQ(log::level_from_name(name), std::nullopt) << name;
    }
}

TEST_F(LogFile, ThresholdDropsLowerLevels) {
    struct Case {
        const char* threshold;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"DEBUG", {"DEBUG", "INFO", "ERROR", "CRITICAL"}},
        {"INFO", {"INFO", "ERROR", "CRITICAL"}},
        {"ERROR", {"ERROR", "CRITICAL"}},
        {"CRITICAL", {"CRITICAL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        log::logging_reset();  // an open file cannot be removed everywhere
        // Setup appends to an existing file, so the file is removed before each threshold. This
        // keeps records written under earlier thresholds out of the comparison.
        std::filesystem::remove(file_);
        log::logging_setup(c.threshold, file_.string());
        // One record at each level, from lowest to highest. The kept list then shows that a
        // threshold keeps its own level and every one above it.
        log::debug("d");
        log::info("i");
        log::error("e");
        log::critical("c");
        std::vector<std::string> levels;
        for (const Record& record : records()) levels.push_back(record.level);
        EXPECT_EQ(levels, c.kept);
    }
}

// Names are matched exactly whether a file is given or not, and a wrong name makes setup throw
// ParseError.
TEST_F(LogFile, UnknownLevelIsRefused) {
    EXPECT_THROW(log::logging_setup("info", file_.string()), ParseError);
    EXPECT_THROW(log::logging_setup("VERBOSE"), ParseError);
}

TEST_F(LogFile, BannerIsTwoInfoRecords) {
    log::logging_setup("INFO", file_.string());
    // The banner is a line of 40 asterisks followed by the starting line with the program name and
    // version, both at INFO.
    write_banner("tarvexserver");
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 2u) << test::summarize(got);
    EXPECT_EQ(got[0].level, "INFO");
    EXPECT_EQ(got[0].message, std::string(40, '*'));
    EXPECT_EQ(got[1].level, "INFO");
    EXPECT_EQ(got[1].message, std::string("starting tarvexserver v") + version);
}

TEST_F(LogFile, SetupsAppendInOrder) {
    // A line that is not a record is written first. It must stay at the start of the file, and
    // records() does not count it.
    test::write_file(file_, "an older line\n");
    log::logging_setup("INFO", file_.string());
    log::info("first run");
    log::logging_setup("DEBUG", file_.string());
    log::debug("second run");
    log::logging_reset();
    std::string text = test::read_file(file_);
    // rfind from position 0 only finds the line as a prefix, so this checks that the file still
    // begins with it.
    EXPECT_EQ(text.rfind("an older line\n", 0), 0u) << text;
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 2u) << text;
    EXPECT_EQ(got[0].message, "first run");
    EXPECT_EQ(got[1].message, "second run");
    EXPECT_EQ(got[1].level, "DEBUG");
}

// A directory in place of the log file makes setup throw SystemError with a nonzero system error
// and the path in its text.
TEST_F(LogFile, FileThatCannotBeOpenedFailsSetup) {
    std::filesystem::create_directory(dir_ / "a-directory.log");
    try {
        log::logging_setup("INFO", (dir_ / "a-directory.log").string());
        FAIL() << "a directory was opened as the log file";
    } catch (const SystemError& failure) {
        EXPECT_NE(failure.system_error(), 0);
        EXPECT_NE(std::string(failure.what()).find("a-directory.log"), std::string::npos) << failure.what();
    }
}

TEST_F(LogFile, MessagesAreWrittenAsTheyStand) {
    log::logging_setup("DEBUG", file_.string());
    // Messages logged without values are written back unchanged: percent signs, "%s", "%d" and
    // "%n" included.
    const char* texts[] = {"100% done %s %d %%", "%s", "host h%s%n:1"};
    for (const char* text : texts) log::info(text);
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), std::size(texts));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].message, texts[i]);
}

// Control bytes are written as backslash escapes, so one message cannot start a new line that
// would read as another record. The sv literal keeps the embedded NUL of the fourth case inside
// the text.
TEST_F(LogFile, ControlCharactersAreWrittenEscaped) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        const char* written;
    };
    const Case cases[] = {
        {"h\n2026-12-15 20:30:00,123: CRITICAL: forged", "h\\n2026-12-15 20:30:00,123: CRITICAL: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"nul\0bell\a del\x7f unit\x1f"sv, "nul\\x00bell\\x07 del\\x7f unit\\x1f"},
        // Everything else stands: "%", a backslash, blanks, bytes of UTF-8.
        {"100% \\n \xc3\xa9 ~", "100% \\n \xc3\xa9 ~"},
    };
    log::logging_setup("DEBUG", file_.string());
    for (const Case& c : cases) log::info(c.text);
    // The failure's text holds a newline too. The trace escapes it, so it keeps exactly its two
    // lines.
    try {
        throw ParseError("got \"1:h\n2026-12-15 20:30:00,123: CRITICAL: forged:2:3\"");
    } catch (const ParseError& failure) {
        log::error("with a trace", &failure);
    }
    log::logging_reset();

    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), std::size(cases) + 1) << test::read_file(file_);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i].message, cases[i].written);
        EXPECT_TRUE(got[i].trace.empty()) << cases[i].written;
    }
    // The trace keeps its own lines, and the failure's text stays within the first.
    ASSERT_EQ(got.back().trace.size(), 2u) << test::read_file(file_);
    EXPECT_EQ(got.back().trace[0],
              "Traceback: ParseError: got \"1:h\\n2026-12-15 20:30:00,123: CRITICAL: forged:2:3\"");
    // The second trace line starts with "  raised at " followed by the place where the failure was
    // thrown.
    EXPECT_EQ(got.back().trace[1].rfind("  raised at ", 0), 0u) << got.back().trace[1];
}

// fill replaces each "%s" left to right with the next value and scans on past what it inserted. A
// "%s" inside a value stays, placeholders beyond the values stand, and "%%s" gives "%" followed by
// the value.
TEST(Fill, FillsPlaceholdersInOrderAndKeepsOtherPercents) {
    struct Case {
        const char* text;
        std::initializer_list<std::string_view> values;
        const char* filled;
    };
    const Case cases[] = {
        {"a %s b %d %s", {"x%s", "y"}, "a x%s b %d y"},  // a value is never filled again
        {"%s %s %s", {"1", "2", "3"}, "1 2 3"},
        {"%s and %s", {"only"}, "only and %s"},  // more placeholders than values
        {"100%", {"unused"}, "100%"},
        {"%%s", {"v"}, "%v"},
    };
    for (const Case& c : cases) EXPECT_EQ(log::fill(c.text, c.values), c.filled) << c.text;
}

TEST_F(LogFile, FailureTraceFollowsTheRecord) {
    log::logging_setup("DEBUG", file_.string());
    int raised_line = 0;
    try {
        // The line of the throw is taken one line before it, so the trace can be checked for this
        // file and that line.
        raised_line = __LINE__ + 1;
        throw SystemError("bind [::]:8080", 98);
    } catch (const SystemError& failure) {
        log::error("bind/listen exception - adding port 8080 to ignore list", &failure);
    }
    // A failure of another type arrives as an exception_ptr. The first line of its trace still
    // names std::runtime_error and its text.
    try {
        throw std::runtime_error("not ours");
    } catch (...) {
        log::critical("unhandled exception", std::current_exception());
    }
    log::error("no failure attached");

    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 3u) << test::summarize(got);
    EXPECT_EQ(got[0].message, "bind/listen exception - adding port 8080 to ignore list");
    ASSERT_FALSE(got[0].trace.empty());
    std::string trace;
    for (const std::string& line : got[0].trace) trace += line + "\n";
    EXPECT_NE(trace.find("SystemError"), std::string::npos) << trace;
    EXPECT_NE(trace.find("bind [::]:8080"), std::string::npos) << trace;
    EXPECT_NE(trace.find("log_test.cpp:" + std::to_string(raised_line)), std::string::npos) << trace;

    EXPECT_EQ(got[1].level, "CRITICAL");
    ASSERT_FALSE(got[1].trace.empty());
    EXPECT_NE(got[1].trace[0].find("std::runtime_error"), std::string::npos) << got[1].trace[0];
    EXPECT_NE(got[1].trace[0].find("not ours"), std::string::npos) << got[1].trace[0];

    // A record with no failure attached has no trace after it.
    EXPECT_TRUE(got[2].trace.empty());
}

// The failure hook must already be installed. Reporting the current exception writes exactly one
// CRITICAL "unhandled exception" record, with the failure's type and text in the first trace line.
TEST_F(LogFile, UnhandledFailureIsOneCriticalRecordWithTrace) {
    EXPECT_TRUE(failure_hook_installed());
    log::logging_setup("INFO", file_.string());
    try {
        throw ParseError("expected LOCALPORT:HOST:REMOTEPORT, got \"1:2\" with 2 colon-separated fields");
    } catch (...) {
        report_unhandled_failure(std::current_exception());
    }
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 1u) << test::summarize(got);
    EXPECT_EQ(got[0].level, "CRITICAL");
    EXPECT_EQ(got[0].message, "unhandled exception");
    ASSERT_FALSE(got[0].trace.empty());
    EXPECT_NE(got[0].trace[0].find("ParseError"), std::string::npos) << got[0].trace[0];
    EXPECT_NE(got[0].trace[0].find("\"1:2\""), std::string::npos) << got[0].trace[0];
}

}  // namespace
}  // namespace tarvex
