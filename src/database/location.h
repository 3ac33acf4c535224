// Where the database file may live (store.cpp's helpers, not the module's
// interface): its folder made when missing and checked, and the file's path
// without any symbolic link. Worker thread only, as db_init.
#pragma once

#include <cstddef>

#include "contract/settings.h"

// The group of the client's processes, which share the file and its folder.
inline constexpr unsigned db_group = client_group;

// Prepares the folder of `path` (its last component is the file):
// - missing and `create`: made, owner the service (root), group db_group,
//   mode 02770, so that the client's processes of that group can create
//   SQLite's journal beside the file and it keeps the group;
// - missing otherwise: left to the file's creation, which then fails;
// - a symbolic link, not a folder, not owned by root (or the service's own
//   user), or writable by others: refused.
// Then refuses a file that is a symbolic link. 0: usable, `open_path` holds
// the path to hand to SQLite, with every link in the folder's path resolved
// (a path with none, so that SQLite can open it without following one);
// -1: refused or failed, one line logged at level 4 (a folder it made stays).
// REQUIRES: `path` absolute, with a folder; `open_path` holds `size` bytes.
int db_prepare_location(const char *path, bool create, char *open_path, size_t size);

// The line for a database file that is a symbolic link, for the open that
// finds one planted after db_prepare_location looked (logged at level 4).
void db_log_symlink(const char *path);
