#pragma once

#include "quorvel/app/storage.hpp"
#include "quorvel/common/error.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::app {

// The folder of an application's storage: "<data home>/<app>/data", the data home
// being $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Pass the two variables' values (null when unset).
Result<std::filesystem::path>
storage_folder(std::string_view app_name, const char* xdg_data_home, const char* home);

// The file-system operations of FileStorage, so that tests can make them fail.
// Thread-safe: yes (the storage calls them from the window thread and from its
// writer thread, never on the same file at once). Realtime-safe: no.
class StorageFiles {
 public:
  template <class T>
  using Outcome = tl::expected<T, std::error_code>;

  virtual ~StorageFiles() = default;
  // The whole file; std::errc::no_such_file_or_directory when there is none.
  virtual Outcome<std::string> read(const std::filesystem::path& file) = 0;
  // Creates the file, which must not exist yet, writes the text and syncs it to
  // the disk. A file that could not be written in full is removed again.
  virtual Outcome<void> write_new(const std::filesystem::path& file, std::string_view text) = 0;
  // Puts `from` in the place of `to` in one step, replacing what was there.
  virtual Outcome<void> replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  // Renames `from` to `to`; std::errc::file_exists when `to` exists already.
  virtual Outcome<void> rename_new(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
  virtual void remove(const std::filesystem::path& file) = 0;
};

// The operating system's files.
StorageFiles& system_storage_files();

// A line the window shows about its storage. A line too long for the window is
// shortened first inside the path it holds from `path_at` on (none: npos), so
// that the path keeps its end.
struct StorageNotice {
  std::string text;
  size_t path_at = std::string::npos;
  bool operator==(const StorageNotice&) const = default;
};

// The window shell's key-value storage, kept in one text file: one line per key,
// "key<TAB>value", with backslash escapes for backslash, tab, line feed and
// carriage return.
//
// The file is read as a whole when the storage opens. A missing file gives an
// empty storage. A file that is there but is not a storage file as a whole is
// renamed aside (to "storage.kv.unreadable", or ".unreadable.1" and so on when
// that is taken) and the storage starts empty. A file that cannot be read, or
// not renamed aside, is never overwritten: that storage does not save, and
// neither does one whose folder cannot be made.
//
// flush() writes the whole file on a thread of its own, from a copy of the map,
// when a text changed since the last write that succeeded: a failed write stays
// pending and is tried again at the next flush(). Each write goes to a
// temporary file of its own in the same folder (named after the process and a
// counter), which then replaces the storage file in one rename, so the file is
// always a whole one, also with several processes saving to one folder: the
// last complete write wins.
//
// notices() says what the player should know: that the old file was kept
// aside or could not be read, and, while the last write failed, why.
// Thread-safe: no (one owner thread); the writer thread touches only its copy.
class FileStorage final : public Storage {
 public:
  static constexpr std::string_view kFileName = "storage.kv";

  // Creates the folder when needed and reads the file in it. `files` must
  // outlive the storage.
  static FileStorage open(const std::filesystem::path& folder,
                          StorageFiles& files = system_storage_files());

  FileStorage(FileStorage&& other) noexcept;
  FileStorage& operator=(FileStorage&&) = delete;
  // Waits for the last write.
  ~FileStorage() override;

  std::optional<std::string> get(std::string_view key) const override;
  void set(std::string_view key, std::string value) override;

  // Starts writing the file when a text changed since the last write that
  // succeeded (or that write failed), after the previous write has finished.
  void flush();
  // Takes in the outcome of a write that has finished, without waiting.
  void poll();
  // Waits for the write in progress, if any, and takes in its outcome.
  void wait();

  // Called on the writer thread when a write ends with another outcome than the
  // one before it (so the notices are about to change): ask for a frame there.
  // The function must be thread-safe.
  void on_outcome_change(std::function<void()> listener);

  // The lines to show, as of the last poll(), flush() or wait().
  const std::vector<StorageNotice>& notices() const { return notices_; }
  // False when this storage never writes (its file could not be read).
  bool saves() const { return saves_; }

  const std::filesystem::path& file() const { return file_; }

 private:
  // What the writer thread and the window thread share: the outcome is written
  // by the writer before `done` is set, and read by the owner after it is seen.
  struct Write {
    std::atomic<bool> done{true};
    std::optional<std::error_code> failure;
    std::function<void()> listener; // set while no write runs
  };

  FileStorage(std::filesystem::path file, StorageFiles& files)
      : file_(std::move(file))
      , files_(&files)
      , write_(std::make_unique<Write>()) {}
  void take_outcome();
  void update_notices();

  std::filesystem::path file_;
  StorageFiles* files_;
  std::map<std::string, std::string, std::less<>> values_;
  bool pending_ = false; // changed since the last write that succeeded
  bool saves_ = true;
  std::optional<StorageNotice> read_notice_;
  std::optional<std::error_code> write_failure_; // of the last write that finished
  std::vector<StorageNotice> notices_;
  std::unique_ptr<Write> write_;
  std::thread writer_;
};

// The file's text for a map, and the map of a file's text (none when the text is
// not a storage file as a whole).
std::string storage_file_text(const std::map<std::string, std::string, std::less<>>& values);
std::optional<std::map<std::string, std::string, std::less<>>>
parse_storage_file(std::string_view text);

} // namespace quorvel::app
