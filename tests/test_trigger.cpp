// Time from the trigger: which page is the trigger, and each page's time from it.
#include <cmath>
#include <cstring>
#include <vector>

#include "testutil.h"

namespace {

struct Page {
    bool record;
    bool trigger;
    long long elapsedUs;
};

std::vector<unsigned char> Records(const std::vector<Page>& pages) {
    std::vector<unsigned char> bytes(pages.size() * sizeof(BORDER_DATA), 0);
    for (size_t p = 0; p < pages.size(); ++p) {
        if (!pages[p].record) continue;
        BORDER_DATA bd;
        SetDefaultBorder(&bd, 0);
        bd.triggerFrame = pages[p].trigger ? 1 : 0;
        bd.elapsedMinutes = static_cast<uint16_t>(pages[p].elapsedUs / 60000000);
        bd.elapsedMicroseconds = static_cast<uint32_t>(pages[p].elapsedUs % 60000000);
        memcpy(bytes.data() + p * sizeof bd, &bd, sizeof bd);
    }
    return bytes;
}

}  // namespace

TEST(TriggerTime, TriggerPageAndTimesFromTheRecordsOrTheRate) {
    const double kNone = -1e300;  // stands for NaN in the table
    struct Case {
        const char* what;
        std::vector<Page> pages;
        double rate;
        int rc, trigger;
        std::vector<double> seconds;
    } cases[] = {
        // The records' clock, across a minute boundary, with an uneven step the rate would not give.
        {"records' clock",
         {{true, false, 59999000}, {true, true, 60000500}, {true, false, 60003000}},
         1000, 0, 1, {-0.0015, 0, 0.0025}},
        {"first flagged page wins",
         {{true, false, 0}, {true, true, 100}, {true, true, 200}},
         10000, 0, 1, {-0.0001, 0, 0.0001}},
        // Every page stamped alike: the clock says nothing, the rate does.
        {"same stamp on every page", {{true, false, 5}, {true, true, 5}, {true, false, 5}}, 500, 0, 1, {-0.002, 0, 0.002}},
        {"a page without a record", {{true, true, 0}, {false, false, 0}, {true, false, 2000}}, 1000, 0, 0, {0, 0.001, 0.002}},
        {"no rate, no usable clock", {{true, true, 7}, {true, false, 7}}, 0, 0, 0, {kNone, kNone}},
        {"no trigger", {{true, false, 0}, {true, false, 10}}, 1000, -1, -1, {kNone, kNone}},
        {"no records", {{false, false, 0}, {false, false, 0}}, 1000, -1, -1, {kNone, kNone}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> records = Records(c.pages);
        std::vector<double> seconds(c.pages.size(), 123);
        int trigger = 99;
        EXPECT_EQ(GetGTriggerTimes(records.data(), static_cast<int>(c.pages.size()), c.rate, &trigger, seconds.data()),
                  c.rc)
            << c.what;
        EXPECT_EQ(trigger, c.trigger) << c.what;
        for (size_t p = 0; p < seconds.size(); ++p) {
            if (c.seconds[p] == kNone)
                EXPECT_TRUE(std::isnan(seconds[p])) << c.what << " page " << p << ": " << seconds[p];
            else
                EXPECT_NEAR(seconds[p], c.seconds[p], 1e-12) << c.what << " page " << p;
        }
    }
}

TEST(TriggerTime, RefusesMissingBuffers) {
    std::vector<unsigned char> records = Records({{true, true, 0}});
    int trigger = 0;
    EXPECT_EQ(GetGTriggerTimes(nullptr, 1, 25, &trigger, nullptr), -5);
    EXPECT_EQ(GetGTriggerTimes(records.data(), 0, 25, &trigger, nullptr), -5);
    EXPECT_EQ(GetGTriggerTimes(records.data(), 1, 25, nullptr, nullptr), -5);
    EXPECT_EQ(GetGTriggerTimes(records.data(), 1, 25, &trigger, nullptr), 0);
    EXPECT_EQ(trigger, 0);
}
