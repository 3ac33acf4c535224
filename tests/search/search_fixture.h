// A secondary search on the simulated bus whose outcome is kept: the probes
// in their order, the rows, the lines that say what was found, and what the
// search left unresolved.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "link_fixture.h"

using Gaps = std::vector<std::pair<std::string, std::string>>; // what, why

class SearchFixture : public LinkFixture
{
  protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        outcome_ = ScanOutcome{};
        control_.outcome = &outcome_;
    }
    // Runs the search at level 0 and returns its result.
    int search(const char *mask)
    {
        set_log_level(0);
        LogCapture log;
        record_calls(true);
        const int rc = com_run_secondary_scan(&link_, &store_, &control_, mask);
        record_calls(false);
        set_log_level(3);
        lines_ = log.lines_matching({"<0>Found", "<0>collision", "<0>Answers", "<0>Probing",
                                     "<0>The line", "<1>", "<3>", "<4>"});
        probes_.clear();
        for (const std::string &c : recorded_calls())
            if (c.rfind("probe:", 0) == 0)
                probes_.push_back(c.substr(6));
        return rc;
    }
    // The unresolved parts kept in the outcome.
    Gaps gaps() const
    {
        Gaps out;
        for (int i = 0; i < outcome_.gap_count && i < scan_gap_max; i++)
            out.emplace_back(outcome_.gaps[i].what, outcome_.gaps[i].why);
        return out;
    }
    // Starts the next row of a table afresh.
    void next_row()
    {
        TearDown();
        SetUp();
    }

    ScanOutcome outcome_{};
    std::vector<std::string> lines_;
    std::vector<std::string> probes_;
};

// `mask` with the narrowing digits 0 to 9 and, behind the ident, A to E in
// turn at `position`, from `from` to `to`: the probes of one wildcard position.
inline std::vector<std::string> narrowing_at(const std::string &mask, size_t position,
                                             char from = '0', char to = 'E')
{
    const std::string digits = position < 8 ? "0123456789" : "0123456789ABCDE";
    std::vector<std::string> out;
    for (size_t i = digits.find(from); i < digits.size() && digits[i] <= to; i++) {
        std::string m = mask;
        m[position] = digits[i];
        out.push_back(m);
    }
    return out;
}
