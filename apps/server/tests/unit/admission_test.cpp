#include "relay/admission.hpp"

#include <gtest/gtest.h>

using tessary::relay::direct_room_accounts;

TEST(Admission, DirectRoomIdsNameExactlyTwoAccounts) {
  struct Case {
    const char* room;
    bool pair;
  };
  for (auto c : std::vector<Case>{{"dm-usr_a1-usr_b2", true},
                                  {"dm-usr_b2-usr_a1", true},
                                  {"dm-usr_a1-usr_a1", false},
                                  {"dm-anon_x1-usr_b2", false},
                                  {"dm-usr_a1-usr_b2-usr_c3", false},
                                  {"dm-USR_A1-usr_b2", false},
                                  {"dm-usr_-usr_b2", false},
                                  {"dm-usr_a1", false},
                                  {"usr_a1-usr_b2", false}}) {
    EXPECT_EQ(direct_room_accounts(c.room).has_value(), c.pair) << c.room;
  }
  auto pair = *direct_room_accounts("dm-usr_a1-usr_b2");
  EXPECT_EQ(pair.first, "usr_a1");
  EXPECT_EQ(pair.second, "usr_b2");
}
