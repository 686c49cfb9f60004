/*
 * Checks the selection through a table of whole inputs and whole results, so a wrongly kept, lost
 * or extra name fails its case.
 */
#include "zarn-agents/metricagent/top.h"

#include <gtest/gtest.h>

namespace metricagent {
namespace {

// In the first case with n = 1, "big" wins component 0 with 100, and the tie at 1 in component 1
// by name; "many" wins component 3 with 900. Component 2 has no positive value and selects nobody.
// The rest sums to {1+2, 0.5+0, 0, 1+0}.
TEST(GetArrayTopFloat, KeepsTheLargestByEachComponentAndFoldsTheRest) {
  struct Case {
    const char* what;
    TopVectors in;
    int n;
    TopVectors want;
  } cases[] = {
      {"one by data, one by rows: both stay, the rest is other",
       {{"big", {100, 1, 0, 5}}, {"many", {10, 1, 0, 900}}, {"a", {1, 0.5, 0, 1}}, {"b", {2, 0, 0, 0}}},
       1,
       {{"big", {100, 1, 0, 5}}, {"many", {10, 1, 0, 900}}, {"other", {3, 0.5, 0, 1}}}},
      {"index is a component too: a wins it",
       {{"big", {100, 1, 0, 5}}, {"a", {1, 2, 0, 1}}},
       1,
       {{"big", {100, 1, 0, 5}}, {"a", {1, 2, 0, 1}}}},
      {"ties go to the name that sorts first", {{"b", {5}}, {"a", {5}}}, 1, {{"a", {5}}, {"other", {5}}}},
      {"n 0: everything is other", {{"a", {1, 2}}, {"b", {3, 0}}}, 0, {{"other", {4, 2}}}},
      {"colliding names add their positive parts", {{"T1", {1, -7}}, {"t1", {2, 3}}}, 5, {{"t1", {3, 3}}}},
      {"nothing positive left over: no other", {{"a", {1}}, {"b", {0}}}, 1, {{"a", {1}}}},
      {"an entry named other joins the fold", {{"other", {10}}, {"z", {9}}}, 1, {{"z", {9}}, {"other", {10}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetArrayTopFloat(c.in, c.n), c.want) << c.what;
}

}  // namespace
}  // namespace metricagent
