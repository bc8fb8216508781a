// A sign-in lasts only as long as the data folder's session generation it was stamped with.
#include "support/test_support.h"

#include "app/access/session_generation.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv::access {
namespace {

TEST(SessionGeneration, OnlySignInsOfTheCurrentGenerationLast) {
  test::TestApp app;
  const auto data_dir = app.paths().data_dir;
  const auto signed_in = [](std::optional<int64_t> stamp) {
    web::Session session;
    session.set_user_id(7);
    if (stamp) session.data["generation"] = *stamp;
    return session;
  };
  ASSERT_EQ(session_generation(data_dir), 0);
  struct Case {
    const char* what;
    std::optional<int64_t> stamp;
    bool dropped;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      web::Session session = signed_in(c.stamp);
      EXPECT_EQ(drop_outdated_session(session), c.dropped) << c.what;
      EXPECT_EQ(session.user_id().has_value(), !c.dropped) << c.what;
    }
  };
  // Sessions from before generations existed carry none: they stand for generation 0.
  check({{"unstamped, before any restore", std::nullopt, false}, {"stamped 0", 0, false}});

  web::Session fresh;
  fresh.set_user_id(7);
  advance_session_generation(data_dir);
  EXPECT_EQ(session_generation(data_dir), 1);
  stamp_session_generation(fresh);
  check({{"unstamped, after a restore", std::nullopt, true}, {"stamped 0", 0, true}, {"stamped 1", 1, false}});
  EXPECT_FALSE(drop_outdated_session(fresh));

  // A damaged file keeps nobody signed in; the next restore starts again above it.
  std::ofstream(data_dir / "session_generation") << "xyz";
  check({{"damaged file, stamped 1", 1, true}, {"damaged file, unstamped", std::nullopt, true}});
  advance_session_generation(data_dir);
  EXPECT_EQ(session_generation(data_dir), 1);

  web::Session nobody;
  EXPECT_FALSE(drop_outdated_session(nobody)) << "a visitor's notices are kept";
}

}  // namespace
}  // namespace zv::access
