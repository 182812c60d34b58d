#pragma once

#include "quorvel/app/storage.hpp"
#include "quorvel/common/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::app {

// The folder of an application's storage: "<data home>/<app>/data", the data home
// being $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Pass the two variables' values (null when unset).
Result<std::filesystem::path>
storage_folder(std::string_view app_name, const char* xdg_data_home, const char* home);

// The window shell's key-value storage, kept in one text file: one line per key,
// "key<TAB>value", with backslash escapes for backslash, tab, line feed and
// carriage return. The file is read as a whole when opened (a missing or
// unreadable file gives an empty storage) and written as a whole, on a thread of
// its own from a copy of the map, by flush() when a stored text changed.
// Thread-safe: no (one owner thread); the writer thread touches only its copy.
class FileStorage final : public Storage {
 public:
  static constexpr std::string_view kFileName = "storage.kv";

  // Creates the folder when needed and reads the file in it.
  static Result<FileStorage> open(const std::filesystem::path& folder);

  FileStorage(FileStorage&& other) noexcept;
  FileStorage& operator=(FileStorage&&) = delete;
  // Waits for the last write.
  ~FileStorage() override;

  std::optional<std::string> get(std::string_view key) const override;
  void set(std::string_view key, std::string value) override;

  // Starts writing the file when a stored text changed since the last write,
  // after the previous write has finished.
  void flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  explicit FileStorage(std::filesystem::path file)
      : file_(std::move(file)) {}
  void wait_for_writer();

  std::filesystem::path file_;
  std::map<std::string, std::string, std::less<>> values_;
  bool changed_ = false;
  std::thread writer_;
};

// The file's text for a map, and the map of a file's text (none when the text is
// not a storage file as a whole).
std::string storage_file_text(const std::map<std::string, std::string, std::less<>>& values);
std::optional<std::map<std::string, std::string, std::less<>>>
parse_storage_file(std::string_view text);

} // namespace quorvel::app
