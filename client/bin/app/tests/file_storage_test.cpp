/*
 * Tests FileStorage, a store of texts by key that is saved to one file in a data folder, through
 * open, get, set, flush, wait, poll, notices, saves and on_outcome_change. FaultyFiles sits
 * between the storage and the system's files. It returns a chosen error per operation and counts
 * every attempt, so tests can check how many writes were tried and that a failure leaves the old
 * file whole. The fixture makes a fresh folder with mkdtemp for each test and removes it
 * afterwards. Its helpers read files byte for byte, list the folder's names and collect the notice
 * texts. Further tests cover unreadable files kept aside, two storages saving to one folder, and
 * how storage_folder picks the folder from the data-home and home values.
 */
#include "quorvel/app/file_storage.hpp"
#include "quorvel/testing/eventually.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's files, with faults the test sets per operation, and a count of
// the calls of each.
class FaultyFiles final : public StorageFiles {
 public:
  // Op indexes both faults_ and calls_; kOps is only their size and is never passed as an
  // operation.
  enum Op { Read, WriteNew, Replace, RenameNew, kOps };

  // The fault holds for every later call of that operation until it is set again; passing nullopt
  // lets the calls through to the disk once more.
  void fail(Op op, std::optional<std::errc> fault) {
    std::lock_guard lock(mutex_);
    faults_[op] = fault;
  }
  // Locked like enter, so the test can read a count while the storage may still be calling the
  // operations.
  int calls(Op op) const {
    std::lock_guard lock(mutex_);
    return calls_[op];
  }

  // Each override first counts the call, then either returns the chosen error without touching the
  // disk or hands the call to the real system files.
  Outcome<std::string> read(const fs::path& file) override {
    if (auto fault = enter(Read)) {
      return tl::unexpected(std::make_error_code(*fault));
    }
    return system_storage_files().read(file);
  }
  Outcome<void> write_new(const fs::path& file, std::string_view text) override {
    if (auto fault = enter(WriteNew)) {
      return tl::unexpected(std::make_error_code(*fault));
    }
    return system_storage_files().write_new(file, text);
  }
  Outcome<void> replace(const fs::path& from, const fs::path& to) override {
    if (auto fault = enter(Replace)) {
      return tl::unexpected(std::make_error_code(*fault));
    }
    return system_storage_files().replace(from, to);
  }
  Outcome<void> rename_new(const fs::path& from, const fs::path& to) override {
    if (auto fault = enter(RenameNew)) {
      return tl::unexpected(std::make_error_code(*fault));
    }
    return system_storage_files().rename_new(from, to);
  }
  // remove is neither counted nor faultable, so removing a temporary file always reaches the disk.
  void remove(const fs::path& file) override { system_storage_files().remove(file); }

 private:
  // Counts the attempt even when it is about to fail, so calls(op) is the number of tries, not of
  // successes.
  std::optional<std::errc> enter(Op op) {
    std::lock_guard lock(mutex_);
    ++calls_[op];
    return faults_[op];
  }

  mutable std::mutex mutex_;
  std::array<std::optional<std::errc>, kOps> faults_{};
  std::array<int, kOps> calls_{};
};

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs inside pattern itself, so after a non-null return the array holds
    // the created folder's path.
    char pattern[] = "/tmp/quorvel-storage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // remove_all also clears files kept aside and folders that the tests made inside root_.
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // storage reads the file.
  void write(const fs::path& file, std::string_view text) const {
    std::ofstream(file, std::ios::binary) << text;
  }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The file name the storage is expected to use inside the folder it was opened on.
  fs::path file() const { return root_ / "storage.kv"; }
  static std::vector<std::string> texts(const FileStorage& storage) {
    std::vector<std::string> out;
    for (const auto& notice : storage.notices()) {
      out.push_back(notice.text);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(FileStorageTest, KeepsTextsBetweenRuns) {
  // The explicit length keeps the embedded NUL and the bytes after it, which a plain C string
  // would cut off at the NUL.
  const std::string tricky = std::string("line\none\ttab\\back\rcr\0nul=eq ünï", 31);
  // Two levels that don't exist yet, so open must create the folders.
  auto folder = root_ / "quorvel" / "data";
  {
    // The first storage lives in its own scope, so it is gone before the same folder is opened
    // again.
    auto storage = FileStorage::open(folder);
    EXPECT_FALSE(storage.get("app"));
    storage.set("app", "(jitter:5)");
    storage.set("key\twith\nbreaks", tricky);
    storage.set("empty", "");
    storage.flush();
    storage.wait();
    EXPECT_TRUE(storage.notices().empty());
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // A new storage must read back, from disk alone, every key and text set above, including the
  // empty one.
  auto again = FileStorage::open(folder);
  EXPECT_EQ(again.get("app"), "(jitter:5)");
  EXPECT_EQ(again.get("key\twith\nbreaks"), tricky);
  EXPECT_EQ(again.get("empty"), "");
  EXPECT_TRUE(again.notices().empty());
}

TEST_F(FileStorageTest, WritesOnlyWhenATextChanged) {
  FaultyFiles files;
  auto storage = FileStorage::open(root_, files);
  storage.flush(); // nothing stored yet: nothing to write
  storage.set("app", "a");
  storage.flush();
  storage.set("app", "b");
  storage.flush(); // waits for the first write before starting its own
  storage.flush(); // nothing changed since
  {
    auto moved = std::move(storage); // the destructor waits for the write
  }
  // Two writes: one for "a" and one for "b". The fourth flush found nothing changed and did not
  // write.
  EXPECT_EQ(files.calls(FaultyFiles::WriteNew), 2);
  EXPECT_EQ(read(file()), "app\tb\n");

  // Sharing files keeps its counts, so the unchanged 2 below shows that setting an equal text
  // after reopening wrote nothing.
  auto again = FileStorage::open(root_, files);
  again.set("app", "b"); // the same text: no write
  again.flush();
  again.wait();
  EXPECT_EQ(files.calls(FaultyFiles::WriteNew), 2);
}

// Each case makes one step of a save fail: writing the new temporary file, or replacing the
// storage file with it.
TEST_F(FileStorageTest, AFailedWriteStaysPendingAndIsShownUntilASaveSucceeds) {
  struct Case {
    const char* what;
    FaultyFiles::Op op;
    std::errc fault;
    const char* notice;
  };
  const Case cases[] = {
      {"disk full",
       FaultyFiles::WriteNew,
       std::errc::no_space_on_device,
       "Settings can't be saved: No space left on device (os error 28)"},
      {"rename refused",
       FaultyFiles::Replace,
       std::errc::permission_denied,
       "Settings can't be saved: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a folder holding only the old file, so a case cannot see files left
    // by the one before.
    fs::remove_all(root_);
    fs::create_directories(root_);
    write(file(), "app\told\n");
    FaultyFiles files;
    auto storage = FileStorage::open(root_, files);
    // Counts callback calls; the test expects one per change between failing and succeeding, not
    // one per failed save.
    std::atomic<int> outcome_changes{0};
    storage.on_outcome_change([&] { ++outcome_changes; });

    files.fail(c.op, c.fault);
    storage.set("app", "new");
    storage.flush();
    // Shown once the writer has failed, without waiting for the next save.
    ASSERT_TRUE(test::eventually(
        [&] {
          // poll runs in every try, since the test expects the writer's failure to reach the
          // notices through poll alone, with no further flush or wait.
          storage.poll();
          return !storage.notices().empty();
        },
        20s));
    EXPECT_EQ(texts(storage), std::vector<std::string>{c.notice});
    EXPECT_EQ(outcome_changes, 1);
    EXPECT_EQ(read(file()), "app\told\n") << "the old file is whole";
    EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"}) << "a temporary file was left";

    // Still failing: tried again at every save, nothing changed meanwhile.
    storage.flush();
    storage.wait();
    // Two attempts: the first flush and this one, since a failed value stays pending and each
    // flush tries it again.
    EXPECT_EQ(files.calls(c.op), 2);
    EXPECT_EQ(texts(storage), std::vector<std::string>{c.notice});
    EXPECT_EQ(outcome_changes, 1) << "the same failure again is no change";

    // Room again: the next save writes it, and the line goes away.
    files.fail(c.op, std::nullopt);
    storage.flush();
    storage.wait();
    EXPECT_EQ(read(file()), "app\tnew\n");
    EXPECT_TRUE(storage.notices().empty());
    // The second change of outcome, from failing to saved; this also clears the notice.
    EXPECT_EQ(outcome_changes, 2);
    EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"});

    // Written: no more writes until a text changes.
    storage.flush();
    storage.wait();
    // Three temporary-file writes in both cases: when WriteNew fails, two failures and one
    // success; when Replace fails, each of the three writes succeeded. The last flush adds none.
    EXPECT_EQ(files.calls(FaultyFiles::WriteNew), 3);
  }
}

TEST_F(FileStorageTest, TheSystemsWriteFaultsLeaveTheOldFileWholeAndNoTemporaryFile) {
  write(file(), "app\told\n");
  auto storage = FileStorage::open(root_);

  // A file size limit fails the write itself part of the way through (root
  // ignores permission bits, but not this limit).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the size limit returns an error (EFBIG) instead of ending
  // the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered, to 4096 bytes, far below the 100000-byte text, so the write
  // fails partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  storage.set("app", std::string(100000, 'x'));
  storage.flush();
  storage.wait();
  // The limit and the handler are put back before any EXPECT, so the later saves and tests run
  // without them.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(texts(storage),
            std::vector<std::string>{"Settings can't be saved: File too large (os error 27)"});
  EXPECT_EQ(read(file()), "app\told\n");
  EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"});

  // The storage file has become a folder: the rename fails.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  storage.flush();
  storage.wait();
  EXPECT_EQ(texts(storage),
            std::vector<std::string>{"Settings can't be saved: Is a directory (os error 21)"});
  EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"});

  // The test expects the still-pending 100000-byte text from the first failed save to be written
  // now, since nothing was set in between.
  fs::remove_all(file());
  storage.flush();
  storage.wait();
  EXPECT_TRUE(storage.notices().empty());
  EXPECT_EQ(read(file()), "app\t" + std::string(100000, 'x') + "\n");
}

TEST_F(FileStorageTest, AnUnreadableFileIsKeptAsideUnderAFreeName) {
  struct Case {
    std::string text;
    std::vector<std::string> taken; // names already in the folder
    std::string aside;
  };
  // Three parse failures: a line with no tab, an unknown escape \q, and a lone backslash at the
  // end. The names already taken push the aside name to the next free suffix, .1 then .2.
  const Case cases[] = {
      {"no tab here\n", {}, "storage.kv.unreadable"},
      {"app\tbad \\q escape\n", {"storage.kv.unreadable"}, "storage.kv.unreadable.1"},
      {"app\tends in \\",
       {"storage.kv.unreadable", "storage.kv.unreadable.1"},
       "storage.kv.unreadable.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& name : c.taken) {
      write(root_ / name, "earlier " + name);
    }
    write(file(), c.text);
    auto storage = FileStorage::open(root_);
    // saves() stays true: the broken file is out of the way, so the storage may write a fresh one.
    EXPECT_TRUE(storage.saves());
    EXPECT_FALSE(storage.get("app"));
    const auto aside = (root_ / c.aside).string();
    ASSERT_EQ(storage.notices().size(), 1u);
    const auto& notice = storage.notices()[0];
    EXPECT_EQ(notice.text, "Couldn't read the saved settings; they were kept as " + aside);
    // path_at is the offset where the aside path starts within the notice text.
    EXPECT_EQ(notice.text.substr(notice.path_at), aside);

    EXPECT_EQ(read(root_ / c.aside), c.text) << "kept byte for byte";
    for (const auto& name : c.taken) {
      EXPECT_EQ(read(root_ / name), "earlier " + name) << "an earlier one was overwritten";
    }
    storage.set("app", "new");
    storage.flush();
    storage.wait();
    EXPECT_EQ(read(file()), "app\tnew\n");
    // The save writes only the storage file; the copy kept aside is not touched.
    EXPECT_EQ(read(root_ / c.aside), c.text);
    // Shown for the whole run.
    EXPECT_EQ(storage.notices().size(), 1u);
  }
}

TEST_F(FileStorageTest, AFileThatCannotBeReadOrKeptAsideIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::string text;
    FaultyFiles::Op op;
    std::optional<std::errc> fault;
    std::string notice;
  };
  // In the third case there is no injected fault: a real folder in place of the file makes the
  // read fail, and the text is unused.
  const Case cases[] = {
      {"no permission to read",
       "app\tmine\n",
       FaultyFiles::Read,
       std::errc::permission_denied,
       "Settings won't be saved this time: couldn't read {}: Permission denied (os error 13)"},
      {"a bad file that cannot be renamed",
       "app\tbad \\q\n",
       FaultyFiles::RenameNew,
       std::errc::permission_denied,
       "Settings won't be saved this time: couldn't read or keep {}: Permission denied (os "
       "error 13)"},
      {"a folder in its place",
       "",
       FaultyFiles::Read,
       std::nullopt,
       "Settings won't be saved this time: couldn't read {}: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A set fault means a real file plus an injected error; no fault means the folder case.
    if (c.fault) {
      write(file(), c.text);
    } else {
      fs::create_directories(file() / "inside");
    }
    FaultyFiles files;
    files.fail(c.op, c.fault);
    auto storage = FileStorage::open(root_, files);
    EXPECT_FALSE(storage.saves());
    auto notice = c.notice;
    // Puts the storage file's real path where {} stands in the expected notice.
    notice.replace(notice.find("{}"), 2, file().string());
    EXPECT_EQ(texts(storage), std::vector<std::string>{notice});
    EXPECT_EQ(storage.notices()[0].path_at, notice.find(file().string()));

    storage.set("app", "new");
    storage.flush();
    storage.wait();
    // No write or replace is even tried while saves() is false; the test expects flush to leave
    // the disk alone.
    EXPECT_EQ(files.calls(FaultyFiles::WriteNew), 0);
    EXPECT_EQ(files.calls(FaultyFiles::Replace), 0);
    if (c.fault) {
      EXPECT_EQ(read(file()), c.text);
    } else {
      EXPECT_TRUE(fs::is_directory(file() / "inside"));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"});
  }
}

TEST_F(FileStorageTest, TwoStoragesOnOneFolderNeverLeaveAPartFile) {
  // Two windows of the program on one data folder, each saving in turn, and a
  // reader that opens the file all the while: every read is a whole file of
  // one of the writers, and the last complete save wins.
  constexpr int kSaves = 300;
  // Of a length of its own for each save, so that a file of two writes mixed
  // never passes for one of them.
  auto value = [](char who, int i) {
    // Lengths vary with i: i = 0 gives 100 dashes, and i = 1 gives 100 + 7919 % 5000 = 3019. Two
    // different saves rarely share a length, so a file mixed from two writes won't match either
    // one.
    return std::string(1, who) + std::to_string(i) + ":" +
           std::string(static_cast<size_t>(100 + i * 7919 % 5000), '-');
  };
  // Takes the writer letter and the number before the colon, rebuilds that save's value and needs
  // an exact match. A file cut short or mixed from two writes fails.
  auto is_a_value = [&](const std::string& v) {
    auto colon = v.find(':');
    if (v.size() < 3 || (v[0] != 'a' && v[0] != 'b') || colon == std::string::npos) {
      return false;
    }
    // atoi gives 0 for digits it can't read; the full comparison below still rejects such a text.
    int i = std::atoi(v.substr(1, colon - 1).c_str());
    return v == value(v[0], i);
  };
  auto a = FileStorage::open(root_);
  auto b = FileStorage::open(root_);

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> bad_reads{0};
  std::string bad_example;
  // Owned by the test; ends when the writers are done.
  std::thread reader([&] {
    // Keeps opening and parsing the file for as long as either writer may still be saving.
    while (writing) {
      std::ifstream in(file(), std::ios::binary);
      if (!in) {
        continue; // before the first rename
      }
      std::string text(std::istreambuf_iterator<char>(in), {});
      auto values = parse_storage_file(text);
      bool whole =
          values && values->size() == 1 && values->contains("app") && is_a_value(values->at("app"));
      ++reads;
      // Only the first bad text is kept, cut to 80 characters. bad_example is written by this
      // thread alone and read after the join.
      if (!whole && bad_reads++ == 0) {
        bad_example = text.substr(0, 80);
      }
    }
  });
  auto save_all = [&](FileStorage& storage, char who) {
    for (int i = 0; i < kSaves; ++i) {
      storage.set("app", value(who, i));
      storage.flush();
    }
    // Waiting once after the loop lets this storage's last write finish before save_all returns.
    storage.wait();
  };
  // b saves on its own thread while a saves on this one, so their writes to the one file overlap.
  std::thread second([&] { save_all(b, 'b'); });
  save_all(a, 'a');
  second.join();
  // A last save of each after the other's: the later one is on disk.
  b.set("app", value('b', kSaves));
  b.flush();
  b.wait();
  // The reader is stopped only after the last save has finished, so it also reads the final file.
  writing = false;
  reader.join();

  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads; the first: " << bad_example;
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(a.notices().empty());
  EXPECT_TRUE(b.notices().empty());
  auto final_values = parse_storage_file(read(file()));
  ASSERT_TRUE(final_values);
  EXPECT_EQ(final_values->at("app"), value('b', kSaves));
  // No temporary file from either storage is left beside the storage file.
  EXPECT_EQ(names(), std::vector<std::string>{"storage.kv"});
}

// A regular file at the first level of the path makes creating the folder below it fail with "Not
// a directory".
TEST_F(FileStorageTest, AFolderThatCannotBeMadeIsShownAndTheRunKeepsItsTexts) {
  std::ofstream(root_ / "quorvel") << "a file where the folder should be";
  const auto folder = root_ / "quorvel" / "data";
  auto storage = FileStorage::open(folder);
  EXPECT_FALSE(storage.saves());
  const std::string notice = "Settings won't be saved this time: couldn't create the folder " +
                             folder.string() + ": Not a directory (os error 20)";
  EXPECT_EQ(texts(storage), std::vector<std::string>{notice});
  EXPECT_EQ(storage.notices()[0].path_at, notice.find(folder.string()));

  // What the player sets still holds for this run, and nothing is written.
  storage.set("app", "new");
  storage.flush();
  storage.wait();
  EXPECT_EQ(storage.get("app"), "new");
  EXPECT_EQ(texts(storage), std::vector<std::string>{notice});
  // The file in the folder's place is left as it was.
  EXPECT_EQ(read(root_ / "quorvel"), "a file where the folder should be");
}

TEST(StorageFolder, FollowsTheDataHomeRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> folder;
  };
  // An absolute data-home value wins. An unset, empty or relative one falls back to home plus
  // .local/share, and home is not needed when the data-home value is used. With neither usable
  // there is no folder.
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
