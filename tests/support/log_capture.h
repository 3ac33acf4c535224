// The logger's standard-error lines as a test sees them.
#pragma once

#include <string>
#include <vector>

// The logger level at which every message is written.
constexpr int all_levels = 0;

// Captures the logger's standard-error lines between construction and lines().
class LogCapture
{
  public:
    // Captures at the level the logger has now.
    LogCapture();
    // Sets the logger to `level`, on standard error, first.
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written to standard error so far, as it stands.
    std::string text();
    // Every line logged so far ("<level>text"); an empty message line stays "".
    std::vector<std::string> lines();
    // Only the lines that start with one of `prefixes`.
    std::vector<std::string> lines_matching(const std::vector<std::string> &prefixes);

  private:
    bool open_ = true;
    std::string text_;
    std::vector<std::string> lines_;
};
