// Redirects standard error (fd 2) into an unlinked temporary file while
// alive, so that a test reads back exactly what the logger wrote, line by
// line. A plain file, not a memfd: concurrent writes to one memfd
// description can land at the same offset and overwrite each other.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

struct StderrCapture {
	int saved = -1;
	int fd = -1;

	StderrCapture()
	{
		fflush(stderr);
		const char *tmp = getenv("TMPDIR");
		std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/stderr.XXXXXX";
		fd = mkostemp(path.data(), O_CLOEXEC | O_APPEND);
		if (fd >= 0)
			unlink(path.c_str());
		saved = dup(STDERR_FILENO);
		if (fd < 0 || saved < 0 || dup2(fd, STDERR_FILENO) < 0)
			ADD_FAILURE() << "cannot redirect stderr";
	}
	~StderrCapture()
	{
		fflush(stderr);
		dup2(saved, STDERR_FILENO);
		close(saved);
		close(fd);
	}
	StderrCapture(const StderrCapture &) = delete;
	StderrCapture &operator=(const StderrCapture &) = delete;

	// Everything written since the last take(), which starts afresh.
	std::string take()
	{
		fflush(stderr);
		struct stat st;
		std::string text;
		if (fstat(fd, &st) == 0 && st.st_size > 0) {
			text.resize(static_cast<size_t>(st.st_size));
			ssize_t n = pread(fd, text.data(), text.size(), 0);
			text.resize(n > 0 ? static_cast<size_t>(n) : 0);
		}
		if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
			ADD_FAILURE() << "cannot reset the capture";
		return text;
	}

	// take(), split at newlines (the last line's newline required).
	std::vector<std::string> lines()
	{
		std::string text = take();
		std::vector<std::string> out;
		size_t start = 0, nl;
		while ((nl = text.find('\n', start)) != std::string::npos) {
			out.push_back(text.substr(start, nl - start));
			start = nl + 1;
		}
		if (start < text.size())
			out.push_back(text.substr(start) + "<no newline>");
		return out;
	}
};
