#include "demo/platform/settings_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace {

using platform::settings_store;
using platform::user_settings;

const user_settings plain{"espeak", "plain", true};
const user_settings clone_quiet{"qwen3tts", "clone", false};

TEST(SettingsStore, CreatesDefaultsUpdatesAndKeepsThemAcrossReopening) {
  testing_support::temp_dir dir("demo-platform");
  ASSERT_FALSE(dir.path().empty());
  auto state = dir.path() / "state" / "nested";  // created on first start
  {
    settings_store store(state);
    EXPECT_TRUE(std::filesystem::exists(state / settings_store::file_name));
    EXPECT_EQ(store.find("42"), std::nullopt);
    EXPECT_EQ(store.find_or_create("42", plain), plain);
    // A user already stored keeps what is stored, whatever defaults are offered.
    EXPECT_EQ(store.find_or_create("42", clone_quiet), plain);
    store.put("42", clone_quiet);
    EXPECT_EQ(store.find("42"), clone_quiet);
    store.put("7", plain);
    EXPECT_EQ(store.find_or_create("7", clone_quiet), plain);
  }
  settings_store reopened(state);
  EXPECT_EQ(reopened.find("42"), clone_quiet);
  EXPECT_EQ(reopened.find("7"), plain);
  EXPECT_EQ(reopened.find("8"), std::nullopt);
}

TEST(SettingsStore, StoresUserIdsByteForByte) {
  testing_support::temp_dir dir("demo-platform");
  const std::string ids[] = {
      "42'; DROP TABLE user_settings; --",
      "42",  // must stay apart from the one above, which starts with it
      "x%", "x_", "xy",  // wildcards mean nothing in an equality
      "a\"b\\c", std::string("nul\0inside", 10), std::string("nul"), "ünïcode 名字", " 42", "42 ",
  };
  {
    settings_store store(dir.path());
    for (std::size_t i = 0; i < std::size(ids); ++i)
      store.put(ids[i], {"pkg" + std::to_string(i), "dep" + std::to_string(i), i % 2 == 0});
  }
  settings_store store(dir.path());
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i]);
    auto s = store.find(ids[i]);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (user_settings{"pkg" + std::to_string(i), "dep" + std::to_string(i), i % 2 == 0}));
  }
  EXPECT_EQ(store.find("x"), std::nullopt);
  EXPECT_EQ(store.find("4"), std::nullopt);
}

TEST(SettingsStore, RefusesAStateFolderItCannotUse) {
  testing_support::temp_dir dir("demo-platform");
  std::ofstream(dir.path() / "file") << "not a folder";
  EXPECT_ANY_THROW(settings_store(dir.path() / "file"));
  // A database file that is not one: the schema cannot be read, so opening fails loudly.
  std::filesystem::create_directory(dir.path() / "broken");
  std::ofstream(dir.path() / "broken" / settings_store::file_name) << std::string(4096, 'x');
  EXPECT_THROW(settings_store(dir.path() / "broken"), std::runtime_error);
}

}  // namespace
