/*
 * Checks that the registry reports a key once, returns the same identifier afterwards, and records
 * nothing when the event could not be queued.
 */
#include "bm-mysql-metrics/collectors/privileges.h"

#include <gtest/gtest.h>

namespace mysqlagent::collectors {
namespace {

TEST(PrivilegeRegistryTest, ReportsOnceAndReturnsTheSameIdentifier) {
  PrivilegeRegistry registry;
  task::Chan<api::Event> events(4);
  EXPECT_TRUE(registry.HasPrivilege("k"));

  std::string id = registry.NeedsPrivilege("k", "lacks it", &events, 7, 1000);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_FALSE(registry.HasPrivilege("k"));
  // The second message and time are ignored; the queue check below confirms that no second event
  // was sent.
  EXPECT_EQ(registry.NeedsPrivilege("k", "again", &events, 7, 1001), id);

  ASSERT_EQ(events.Size(), 1u);
  api::Event e = *events.TryRecv();
  EXPECT_EQ(e.Start, 1000u);
  EXPECT_EQ(e.UUID, id);
  EXPECT_EQ(e.Host, 7u);
  EXPECT_EQ(e.Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, "lacks it");
  EXPECT_TRUE(registry.HasPrivilege("other"));
}

TEST(PrivilegeRegistryTest, FullQueueOrNoQueueRecordsNothing) {
  PrivilegeRegistry registry;
  task::Chan<api::Event> events(1);
  // Takes the queue's only place, so the next offer fails.
  events.TrySend(api::Event{});
  EXPECT_EQ(registry.NeedsPrivilege("k", "m", &events, 1), "");
  // Without a queue the call is a plain lookup, and an unreported key gives an empty identifier.
  EXPECT_EQ(registry.NeedsPrivilege("k", "m", nullptr, 1), "");
  EXPECT_TRUE(registry.HasPrivilege("k"));

  events.TryRecv();  // room again: the next call reports it
  EXPECT_NE(registry.NeedsPrivilege("k", "m", &events, 1), "");
  EXPECT_FALSE(registry.HasPrivilege("k"));
}

}  // namespace
}  // namespace mysqlagent::collectors
