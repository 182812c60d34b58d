#include "quorvel/app/file_storage.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/thread_name.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace quorvel::app {
namespace {

void escape_into(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) {
      return std::nullopt;
    }
    switch (s[i]) {
    case '\\':
      out += '\\';
      break;
    case 't':
      out += '\t';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    default:
      return std::nullopt;
    }
  }
  return out;
}

void warn_not_written(const std::filesystem::path& file, int err) {
  log::warn(log::Target::App,
            "could not write the storage file",
            log::field("path", log::lazy([&] { return file.string(); })),
            log::field("error", log::lazy([&] { return os_error_text(err); })));
}

// Writes to a temporary file and renames it over the old one, so a crash or a
// full disk never leaves a half-written storage behind.
void write_file(const std::filesystem::path& file, const std::string& text) {
  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    warn_not_written(tmp, errno);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      warn_not_written(tmp, err);
      return;
    }
    done += static_cast<size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 || !synced || ::rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    warn_not_written(file, err);
  }
}

} // namespace

Result<std::filesystem::path>
storage_folder(std::string_view app_name, const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  if (xdg_data_home != nullptr && std::filesystem::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail("no per-user data folder (neither XDG_DATA_HOME nor HOME is set)");
  }
  return base / std::string(app_name) / "data";
}

std::string storage_file_text(const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    escape_into(out, key);
    out += '\t';
    escape_into(out, value);
    out += '\n';
  }
  return out;
}

std::optional<std::map<std::string, std::string, std::less<>>>
parse_storage_file(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    auto eol = text.find('\n');
    auto line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return std::nullopt;
    }
    auto key = unescape(line.substr(0, tab));
    auto value = unescape(line.substr(tab + 1));
    if (!key || !value) {
      return std::nullopt;
    }
    values.insert_or_assign(std::move(*key), std::move(*value));
  }
  return values;
}

Result<FileStorage> FileStorage::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    return fail(Error(ec ? ec.message() : "not a folder")
                    .context("could not create the storage folder " + folder.string()));
  }
  FileStorage storage(folder / std::string(kFileName));
  std::ifstream in(storage.file_, std::ios::binary);
  if (!in) {
    return storage; // no file yet: the first save writes one
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    log::warn(log::Target::App,
              "could not read the storage file",
              log::field("path", log::lazy([&] { return storage.file_.string(); })));
    return storage;
  }
  if (auto values = parse_storage_file(text.str())) {
    storage.values_ = std::move(*values);
  } else {
    log::warn(log::Target::App,
              "storage file not readable, starting empty",
              log::field("path", log::lazy([&] { return storage.file_.string(); })));
  }
  return storage;
}

FileStorage::FileStorage(FileStorage&& other) noexcept
    : file_(std::move(other.file_))
    , values_(std::move(other.values_))
    , changed_(other.changed_)
    , writer_(std::move(other.writer_)) {}

FileStorage::~FileStorage() {
  wait_for_writer();
}

void FileStorage::wait_for_writer() {
  if (writer_.joinable()) {
    writer_.join();
  }
}

std::optional<std::string> FileStorage::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FileStorage::set(std::string_view key, std::string value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
    changed_ = true;
  } else if (it->second != value) {
    it->second = std::move(value);
    changed_ = true;
  }
}

void FileStorage::flush() {
  if (!changed_) {
    return;
  }
  changed_ = false;
  wait_for_writer();
  // Owned by this storage: joined before the next write and on destruction.
  writer_ = std::thread([file = file_, values = values_] {
    set_current_thread_name("quorvel-storage");
    write_file(file, storage_file_text(values));
  });
}

} // namespace quorvel::app
