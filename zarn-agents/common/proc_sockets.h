// Parsers for the kernel's socket tables (/proc/<pid>/net/tcp, tcp6): they take the file text,
// so they run on fixtures as well as on the live files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"

namespace common {

// A SocketRow is one line of a socket table split at white space: field 1 is the local
// address, field 3 the state ("0A" = listening), field 9 the inode.
using SocketRow = std::vector<std::string>;

// ParseSocketTable is the rows of a socket table's text: the header line is skipped, rows with
// more than nine fields are kept, short all-"0" lines are skipped silently and other bad lines
// are warned about, naming `path`.
std::vector<SocketRow> ParseSocketTable(std::string_view text, std::string_view path);

// ParseTcpAddress turns a table address ("0100007F:0CEA", IP bytes in host order per 32-bit
// word) into bind form ("127.0.0.1:3306", "[::1]:3306").
base::Result<std::string> ParseTcpAddress(std::string_view field);

// SocketInode is the inode number of a descriptor link target "socket:[<inode>]".
std::optional<uint64_t> SocketInode(std::string_view link_target);

// ListeningAddresses are the bind-form local addresses of the listening rows whose inode is one
// of `inodes` and matches exactly one row; rows with a bad address are warned about for `pid`.
std::vector<std::string> ListeningAddresses(int pid, const std::vector<SocketRow>& rows,
                                            const std::vector<uint64_t>& inodes);

}  // namespace common
