/*
 * Checks when tracing is on and what it writes, by running one small test in a child process per
 * row. The parent passes setting, message and mode through the environment, then reads the trace
 * from the child's stderr and the number of built messages from its stdout.
 */
#include "common/log/trace.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_child.h"

namespace orvo {
namespace {

// Each row runs in a fresh process, since the setting is read once per process.
TEST(Trace, OnOnlyForExactlyOneAndBuildsTheMessageOnlyWhenOn) {
    struct Row {
        std::optional<std::string> setting;
        std::string message;
        const char* mode;  // "lambda", "macro", or "late" (ORVO_TRACE set after the first trace)
        std::string stderrText;
    } rows[] = {
        {"1", "stage ready", "lambda", "[trace] stage ready\n"},
        {"1", "stage ready", "macro", "[trace] stage ready\n"},
        {"1", "stage ready\n", "lambda", "[trace] stage ready\n\n"},
        {std::nullopt, "stage ready", "lambda", ""},
        {"0", "stage ready", "lambda", ""},
        {"yes", "stage ready", "lambda", ""},
        {"true", "stage ready", "lambda", ""},
        {"01", "stage ready", "lambda", ""},
        {" 1", "stage ready", "lambda", ""},
        {"", "stage ready", "lambda", ""},
        {std::nullopt, "stage ready", "late", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("ORVO_TRACE=") + (r.setting ? "\"" + *r.setting + "\"" : "(unset)") + " " + r.mode);
        test::ChildOptions options;
        // A row without a setting passes an empty optional, which is a different case from the row
        // whose setting is an empty string.
        options.env = {{"ORVO_TRACE", r.setting}, {"ORVO_TEST_TRACE_MESSAGE", r.message}, {"ORVO_TEST_TRACE_MODE", r.mode}};
        auto result = test::runTestInChild("DISABLED_TraceChild.TracesOnce", std::move(options));
        ASSERT_EQ(result.exitCode, 0) << result.out;
        // Compares all of stderr, so the child must write nothing else there.
        EXPECT_EQ(result.err, r.stderrText);
        bool on = !r.stderrText.empty();
        // With tracing off the message must not even be built, so the count stays 0.
        EXPECT_NE(result.out.find(on ? "built=1" : "built=0"), std::string::npos) << result.out;
    }
}

TEST(DISABLED_TraceChild, TracesOnce) {
    std::string message = std::getenv("ORVO_TEST_TRACE_MESSAGE");
    std::string mode = std::getenv("ORVO_TEST_TRACE_MODE");
    int built = 0;
    // Counts its own calls, which shows whether trace or the macro asked for the message.
    auto make = [&] {
        ++built;
        return message;
    };
    if (mode == "macro") {
        ORVO_TRACE("{}", make());
    } else {
        trace(make);
    }
    // The trace above has already read the setting as off. Turning it on now must change nothing,
    // so this second call builds no message and the count is still 0.
    if (mode == "late") {
        ::setenv("ORVO_TRACE", "1", 1);
        trace(make);
    }
    // Goes to stdout to keep stderr free for the trace.
    std::printf("built=%d\n", built);
    std::fflush(stdout);
}

}  // namespace
}  // namespace orvo
