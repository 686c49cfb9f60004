/*
 * Looks up a column by linear scan; lengths must match before strncasecmp runs, so a prefix never
 * matches.
 */
#include "platform/mysql/rows.h"

#include <strings.h>

namespace mysql {

int Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].size() == name.size() && strncasecmp(columns[i].data(), name.data(), name.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace mysql
