// The application on a real port with a manager signed in ("gerente", every key); fixtures built on
// it add the staff their tests need with sign_in().
#pragma once
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::test {

inline constexpr const char* STAFF_PASSWORD = "senha-do-teste";

class SignedInServerTest : public ::testing::Test {
 protected:
  SignedInServerTest() { manager_id = sign_in(manager, "gerente", "Administrador"); }

  // Creates a user with the role and keys and signs the client in as them; answers the user's id.
  int64_t sign_in(TestClient& client, const std::string& username, const std::string& role,
                  const std::vector<std::string>& keys = {}) {
    const int64_t id = server.app().create_user(username, STAFF_PASSWORD, role, keys);
    EXPECT_EQ(client.login(username, STAFF_PASSWORD)->status, 302);
    return id;
  }

  SQLite::Database db() { return server.app().db(); }
  nlohmann::json last_notice(const TestClient& client) { return test::last_notice(client, server.app().paths()); }

  TestServer server;
  int64_t manager_id = 0;
  TestClient manager{server.port()};
};

}  // namespace zv::test
