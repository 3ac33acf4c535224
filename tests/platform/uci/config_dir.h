// A private configuration directory for one test: package files written
// into it, all removed at the end. Lives under TMPDIR (or /tmp), never under
// the gateway's /etc/config.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

struct ConfigDir {
	std::filesystem::path path;

	ConfigDir()
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/uci-test.XXXXXX";
		if (!mkdtemp(pattern.data()))
			ADD_FAILURE() << "mkdtemp failed";
		path = pattern;
	}
	~ConfigDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	ConfigDir(const ConfigDir &) = delete;
	ConfigDir &operator=(const ConfigDir &) = delete;

	// Writes the package file `name` with exactly `text` (NUL bytes too).
	std::string write(const std::string &name, std::string_view text) const
	{
		std::filesystem::path file = path / name;
		std::ofstream out(file, std::ios::binary | std::ios::trunc);
		out.write(text.data(), static_cast<std::streamsize>(text.size()));
		return file.string();
	}

	std::string dir() const
	{
		return path.string();
	}
};
