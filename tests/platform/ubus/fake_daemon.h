// A stand-in daemon for the library tests: a listening socket under TMPDIR
// whose one connection the test drives byte by byte, to see exactly what
// libubus writes and how it takes what the daemon sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "proc.h"
#include "ubusd_msg.h"

namespace ubus_test {

struct FakeDaemon {
	std::string path = tmp_path("fake.sock");
	int listen_fd = -1;
	int conn = -1;

	FakeDaemon()
	{
		unlink(path.c_str());
		listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
		if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
		    listen(listen_fd, 4) != 0) {
			close(listen_fd);
			listen_fd = -1;
		}
	}

	~FakeDaemon()
	{
		if (conn >= 0)
			close(conn);
		if (listen_fd >= 0)
			close(listen_fd);
		unlink(path.c_str());
	}

	// Accepts the next connection and greets it as ubusd does.
	bool accept_with_hello(uint32_t client_id)
	{
		conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		return conn >= 0 && send_bytes(msg(HELLO, 0, client_id, {}));
	}

	bool send_bytes(const Bytes &b)
	{
		return write(conn, b.data(), b.size()) == ssize_t(b.size());
	}

	// One whole message (header + root) as hex, or "" after timeout_ms.
	std::string read_msg(int timeout_ms = 2000)
	{
		Bytes b(12);
		if (!read_n(b.data(), 12, timeout_ms))
			return "";
		uint32_t len = get32(&b[8]) & 0xffffff;
		if (len < 4)
			return to_hex(b);
		b.resize(8 + len);
		if (!read_n(b.data() + 12, len - 4, timeout_ms))
			return "";
		return to_hex(b);
	}

	bool readable()
	{
		struct pollfd pfd = {conn, POLLIN, 0};
		return poll(&pfd, 1, 0) > 0;
	}

	bool read_n(uint8_t *p, size_t n, int timeout_ms)
	{
		size_t got = 0;
		while (got < n) {
			struct pollfd pfd = {conn, POLLIN, 0};
			if (poll(&pfd, 1, timeout_ms) <= 0)
				return false;
			ssize_t r = read(conn, p + got, n - got);
			if (r <= 0)
				return false;
			got += size_t(r);
		}
		return true;
	}
};

} // namespace ubus_test
