#include "quorvel/app/file_storage.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-storage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

TEST_F(FileStorageTest, KeepsTextsBetweenRuns) {
  const std::string tricky = std::string("line\none\ttab\\back\rcr\0nul=eq ünï", 31);
  auto folder = root_ / "quorvel" / "data";
  {
    auto storage = FileStorage::open(folder);
    ASSERT_TRUE(storage) << storage.error().render();
    EXPECT_FALSE(storage->get("app"));
    storage->set("app", "(jitter:5)");
    storage->set("key\twith\nbreaks", tricky);
    storage->set("empty", "");
    storage->flush();
  }
  EXPECT_TRUE(fs::exists(folder / "storage.kv"));
  EXPECT_FALSE(fs::exists(folder / "storage.kv.tmp"));
  auto again = FileStorage::open(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("app"), "(jitter:5)");
  EXPECT_EQ(again->get("key\twith\nbreaks"), tricky);
  EXPECT_EQ(again->get("empty"), "");
}

TEST_F(FileStorageTest, WritesOnlyWhenATextChanged) {
  auto storage = FileStorage::open(root_);
  ASSERT_TRUE(storage);
  storage->flush(); // nothing stored yet: nothing to write
  storage->set("app", "a");
  storage->flush();
  storage->set("app", "b");
  storage->flush(); // waits for the first write before starting its own
  {
    auto moved = std::move(*storage); // the destructor waits for the write
  }
  EXPECT_EQ(read(root_ / "storage.kv"), "app\tb\n");

  auto again = FileStorage::open(root_);
  ASSERT_TRUE(again);
  fs::remove(root_ / "storage.kv");
  again->set("app", "b"); // the same text: no write
  again->flush();
  { auto moved = std::move(*again); }
  EXPECT_FALSE(fs::exists(root_ / "storage.kv"));
}

TEST_F(FileStorageTest, AnUnreadableFileGivesAnEmptyStorageThatTheNextSaveReplaces) {
  for (std::string_view text : {"no tab here\n", "app\tbad \\q escape\n", "app\tends in \\"}) {
    SCOPED_TRACE(text);
    std::ofstream(root_ / "storage.kv", std::ios::binary) << text;
    auto storage = FileStorage::open(root_);
    ASSERT_TRUE(storage);
    EXPECT_FALSE(storage->get("app"));
    storage->set("app", "new");
    storage->flush();
    { auto moved = std::move(*storage); }
    EXPECT_EQ(read(root_ / "storage.kv"), "app\tnew\n");
  }
}

TEST_F(FileStorageTest, FailsWhenTheFolderCannotBeMade) {
  std::ofstream(root_ / "quorvel") << "a file where the folder should be";
  auto storage = FileStorage::open(root_ / "quorvel" / "data");
  EXPECT_FALSE(storage);
}

TEST(StorageFolder, FollowsTheDataHomeRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/data", "/home/ana", "/data/quorvel/data"},
      {nullptr, "/home/ana", "/home/ana/.local/share/quorvel/data"},
      {"", "/home/ana", "/home/ana/.local/share/quorvel/data"},
      {"relative/dir", "/home/ana", "/home/ana/.local/share/quorvel/data"},
      {"/data", nullptr, "/data/quorvel/data"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)"));
    auto folder = storage_folder("quorvel", c.xdg, c.home);
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

} // namespace
} // namespace quorvel::app
