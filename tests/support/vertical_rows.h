// ReadVerticalRows: a result as the mysql command-line client prints it for a statement ended
// with \G, the form server documentation shows and a capture gives, read back into mysql::Rows
// for the scripted querier. It reads the replica-status files of the corpus in tests/servers.
//
//   *************************** 1. row ***************************
//                Slave_IO_State: Waiting for master to send event
//         Seconds_Behind_Master: NULL
//             Executed_Gtid_Set: 3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,
//   4f5e6d7c-1111-2222-3333-444455556666:1-2
//
// A field line is the column name (after the client's padding), ":" and the value; NULL reads as
// SQL NULL; a line that is neither a field nor a row header continues the value before it (the
// client prints a multi-line value as it stands).
#pragma once

#include <string>
#include <string_view>

#include "platform/mysql/rows.h"
#include "zarn-core/base/result.h"

namespace testsupport {

// Every row must have the columns of the first, in its order; a value before the first row
// header or a different column list is an error naming the line.
base::Result<mysql::Rows> ReadVerticalRows(std::string_view text);

// LoadVerticalRows reads the file at `path` with ReadVerticalRows.
base::Result<mysql::Rows> LoadVerticalRows(const std::string& path);

}  // namespace testsupport
