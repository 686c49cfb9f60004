// The query ID provider maps the server's statement digests (the DIGEST column of the
// performance schema's statement tables) to the agent's own query IDs. The digest-table reader
// and the sample reader share one provider per process; each server digest is looked up once,
// however many tasks ask for it.
//
//   perfschema::QueryID q = provider.ID(row.digest);
//   if (q.id == 0) continue;  // not known (yet), or given up on
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mysqlagent::perfschema {

// QueryID is what the provider knows of one server digest.
struct QueryID {
  uint64_t id = 0;         // the agent's query ID; 0 when the lookup failed
  std::string verb;        // the statement's verb, "" when unknown
  bool sensitive = false;  // the text may hold sensitive data
};

// QueryIDProvider is the seam between the readers and the provider. Implementations are
// thread-safe.
class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;

  // ID returns the query ID of `serverDigest`. A digest not seen before is looked up first, and
  // ID waits for that; a digest given up on returns {0, "", false} at once.
  virtual QueryID ID(std::string_view serverDigest) = 0;

  // Close stops the provider's task; ID must not be called afterwards.
  virtual void Close() = 0;
};

}  // namespace mysqlagent::perfschema
