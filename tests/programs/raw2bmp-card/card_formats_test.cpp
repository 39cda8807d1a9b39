// raw2bmp-card's rules that hold in every format, run over the fixture card
// in both suites: against the Linux build and, under Wine, against
// raw2bmp-card.exe (the rules that need no mount, signal or tracer of
// Linux's; those are in card_tool_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "programs/raw2bmp-card/card_tool.h"
#include "support/test_support.h"

namespace {

// The fixture of card_tool_test.cpp's rules in every format, a suite of
// its own: both files are in the Linux suite.
class CardFormatRules : public CardToolFormats {};

// Each run into a new target: without and with -i, one and eight
// conversions at once, a relative and an absolute CARD, a target named
// like the card plus a suffix (beside it, not inside) and one with a space.
// The card is left as it was; with no terminal there is no progress line.
// In every format (-i means nothing for JPEG, whose pictures are the same
// with it).
TEST_P(CardFormatRules, ConvertsEveryRawIntoTheSameFolders) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        bool interpolate;
        bool absolute;
        const char* target;
    };
    const Case cases[] = {
        {"plain", {}, false, false, "out"},
        {"interpolated", {"-i"}, true, true, "abs"},
        {"one_job", {"-j", "1", "-i"}, true, false, "card-bmp"},
        {"eight_jobs", {"-j", "8", "-i"}, true, true, "out 8"},
        {"options_ended", {"-i", "--"}, true, false, "ended"},
    };
    const auto card = snapshot(dir / "card");
    for (const Case& c : cases) {
        std::vector<std::string> args = with(c.options);
        args.push_back(c.absolute ? (dir / "card").string() : "card");
        args.push_back(c.absolute ? (dir / c.target).string() : c.target);
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1) << c.label << ": " << all;
        EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << c.label << ": " << all;
        expectWrongSizeNamed(c.label);
        // One line of reasons: the file of the wrong size's, no other.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.label << ": " << r.out;
        EXPECT_EQ(all.find('\r'), std::string::npos) << c.label << ": progress without a terminal";
        expectConverted(dir / c.target, c.interpolate, c.label, format());
        EXPECT_EQ(snapshot(dir / "card"), card) << c.label << ": the card changed";
    }
}

// A second run over the same card and target rewrites nothing: every BMP
// keeps its inode, time and bytes.  One BMP removed in between is made
// again, and only that one (a resumed run).  In every format.
TEST_P(CardFormatRules, SecondRunRewritesNothing) {
    ASSERT_EQ(run(with({"card", "out"})).exitCode, 1) << all;
    const Picture& removed = kPictures[2];
    fs::remove(dir / "out" / name(removed));
    // Checking an existing BMP may try a name beside it: the folders' times
    // do not count, the files' do.
    auto before = snapshot(dir / "out", false);

    const ProcessResult r = run(with({"card", "out"}));
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(1, kRaws - 1, 1)), std::string::npos) << all;
    expectConverted(dir / "out", false, "resumed", format());
    auto after = snapshot(dir / "out", false);
    after.erase(name(removed));
    EXPECT_EQ(after, before);

    const auto whole = snapshot(dir / "out", false);
    const ProcessResult again = run(with({"-j", "8", "card", "out"}));
    EXPECT_EQ(again.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(0, kRaws, 1)), std::string::npos) << all;
    EXPECT_EQ(snapshot(dir / "out", false), whole);
}

// Pictures of the right size and dates that another card made (the same
// names and clock, other pictures), or a run with other options made (the
// other setting of -i; for JPEG, where -i means nothing, another quality),
// are not this run's: each is kept as it was and reported, and counts as
// failed.  In every format.
TEST_P(CardFormatRules, OthersPicturesAreNeverReplaced) {
    makeCard(dir / "other card", 1000);
    ASSERT_EQ(run(with({"card", "out"})).exitCode, 1) << all;
    // A run may try a name and give it up; what counts is that every file
    // stays.
    const auto first = snapshot(dir / "out", false);
    const std::vector<std::vector<std::string>> runs = {with({"other card", "out"}),
                                                        with({otherSetting(), "card", "out"})};
    for (const auto& args : runs) {
        std::string label;
        for (const std::string& arg : args) label.append(arg).append(" ");
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1) << label << ": " << all;
        EXPECT_NE(all.find(summary(0, 0, kRaws + 1)), std::string::npos) << label << ": " << all;
        for (const Picture& picture : kPictures) {
            const std::string name = fs::path(picture.raw).filename().string();
            EXPECT_NE(all.find(name), std::string::npos) << label << ": " << name << " not reported: " << all;
        }
        EXPECT_EQ(snapshot(dir / "out", false), first) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CardFormatRules, ::testing::ValuesIn(kFormats), formatCaseName);

}  // namespace
