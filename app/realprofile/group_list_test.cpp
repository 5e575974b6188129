/*
 * Feeds one small core answer through the synchronous form and checks filtering, order and member
 * lookup.
 */
#include "app/realprofile/group_list.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(GroupList, OnlyGroupsInTheCoresOrderWithTheirKnownMembers) {
  ComputeGroupsState state;
  // A default state has no proxies and gives an empty list, not an error.
  EXPECT_TRUE(_toGroupsTask(state).value().empty());
  auto data = ProxiesData::fromJson(Json::parse(R"({"proxies":{
      "b":{"name":"b","type":"Shadowsocks"},
      "G2":{"name":"G2","type":"URLTest","all":["b"]},
      "G1":{"name":"G1","type":"Selector","all":["b","gone","G2"],"now":"b"}},
      "all":["G1","b","G2","missing"]})"));
  ASSERT_TRUE(data) << data.error().Text();
  state.proxiesData = *data;
  auto groups = _toGroupsTask(state);
  ASSERT_TRUE(groups) << groups.error().Text();
  // Of the four names, "b" is no group and "missing" has no entry.
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "G1");
  // "gone" has no entry, so G2 moves up to index 1.
  ASSERT_EQ((*groups)[0].all.size(), 2u);
  EXPECT_EQ((*groups)[0].all[1].name, "G2");
  EXPECT_EQ((*groups)[1].name, "G2");
  EXPECT_EQ((*groups)[1].type, GroupType::URLTest);
}

}  // namespace
}  // namespace zelk::app
