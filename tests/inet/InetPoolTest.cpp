// The idle-connection pool's keys: a digest of every setting a connection was made under (the password
// among them), so that a parked connection is handed only to a connect with the very same settings.
#include <gtest/gtest.h>

#include "inet/vxInetPool.h"

#include <string>
#include <vector>

namespace {

TvxPoolKey KeyOf(const std::string& server, const std::vector<std::string>& fields) {
  TvxPoolKey key(server);
  for (const std::string& field : fields)
    key.Add(field);
  return key;
}

} // namespace

TEST(InetPoolKey, MatchesOnlyTheSameFieldsInTheSameOrder) {
  const TvxPoolKey base = KeyOf("h:21", {"ftp", "user", "secret", "1"});
  struct Row {
    const char* Name;
    TvxPoolKey Other;
    bool Same;
  } rows[] = {
      {"the same settings", KeyOf("h:21", {"ftp", "user", "secret", "1"}), true},
      {"another password", KeyOf("h:21", {"ftp", "user", "secreT", "1"}), false},
      {"another server", KeyOf("h:2121", {"ftp", "user", "secret", "1"}), false},
      {"a field moved across a boundary", KeyOf("h:21", {"ftp", "users", "ecret", "1"}), false},
      {"a field less", KeyOf("h:21", {"ftp", "user", "secret"}), false},
      {"an empty field more", KeyOf("h:21", {"ftp", "user", "secret", "1", ""}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(base == row.Other, row.Same);
  }
  EXPECT_TRUE(TvxPoolKey("h:21").Add(7) == TvxPoolKey("h:21").Add("7")) << "a number counts as its digits";
}
