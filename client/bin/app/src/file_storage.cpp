#include "quorvel/app/file_storage.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/thread_name.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

namespace fs = std::filesystem;
template <class T>
using Outcome = StorageFiles::Outcome<T>;

tl::unexpected<std::error_code> failed(int err) {
  return tl::unexpected(std::error_code(err, std::generic_category()));
}

// The system's own words for the error: "No space left on device (os error 28)".
std::string error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

class SystemFiles final : public StorageFiles {
 public:
  Outcome<std::string> read(const fs::path& file) override {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return failed(errno);
    }
    std::string text;
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return failed(err);
      }
      if (n == 0) {
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }

  Outcome<void> write_new(const fs::path& file, std::string_view text) override {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return failed(errno);
    }
    int err = 0;
    size_t done = 0;
    while (done < text.size() && err == 0) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
      } else {
        done += static_cast<size_t>(n);
      }
    }
    // A full disk may show only here: the data are on the disk once fsync and
    // close have succeeded.
    if (err == 0 && ::fsync(fd) != 0) {
      err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
      err = errno;
    }
    if (err != 0) {
      ::unlink(file.c_str());
      return failed(err);
    }
    return {};
  }

  Outcome<void> replace(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return failed(errno);
    }
    // The new name is on the disk once the folder is: without this a power
    // cut can bring back the file before the last save.
    int dir = ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  Outcome<void> rename_new(const fs::path& from, const fs::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return failed(errno);
    }
    // A file system without RENAME_NOREPLACE: a link fails as well when the
    // name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
      return failed(errno);
    }
    ::unlink(from.c_str());
    return {};
  }

  void remove(const fs::path& file) override { ::unlink(file.c_str()); }
};

// A name for one write's temporary file, beside the storage file and of this
// process alone: the process id and a counter of the process's writes.
fs::path temporary_file(const fs::path& file) {
  static std::atomic<uint64_t> writes{0};
  auto tmp = file;
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(++writes) + ".tmp";
  return tmp;
}

struct WriteFailure {
  fs::path path;
  std::error_code code;
};

// The text to a temporary file, which then takes the storage file's place.
// Nothing is left behind when it fails.
std::optional<WriteFailure>
write_storage_file(StorageFiles& files, const fs::path& file, std::string_view text) {
  auto tmp = temporary_file(file);
  if (auto written = files.write_new(tmp, text); !written) {
    return WriteFailure{tmp, written.error()};
  }
  if (auto replaced = files.replace(tmp, file); !replaced) {
    files.remove(tmp);
    return WriteFailure{file, replaced.error()};
  }
  return std::nullopt;
}

// The names an unreadable storage file is kept under, tried in this order.
constexpr int kAsideNames = 1000;
fs::path aside_file(const fs::path& file, int n) {
  auto aside = file;
  aside += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
  return aside;
}

StorageNotice
notice_with_path(std::string_view before, const fs::path& path, std::string_view after) {
  StorageNotice notice;
  notice.text = std::string(before);
  notice.path_at = notice.text.size();
  notice.text += path.string();
  notice.text += after;
  return notice;
}

StorageNotice
not_saving_notice(const fs::path& file, std::string_view what, const std::error_code& code) {
  return notice_with_path("Settings won't be saved this time: couldn't " + std::string(what) + " ",
                          file,
                          ": " + error_text(code));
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

StorageFiles& system_storage_files() {
  static SystemFiles files;
  return files;
}

FileStorage FileStorage::open(const fs::path& folder, StorageFiles& files) {
  FileStorage storage(folder / std::string(kFileName), files);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    // The run goes on with what it sets kept in memory, and says that it is
    // not saved.
    if (!ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    log::warn(log::Target::App,
              "could not create the storage folder, nothing will be saved",
              log::field("path", log::lazy([&] { return folder.string(); })),
              log::field("error", log::lazy([&] { return error_text(ec); })));
    storage.saves_ = false;
    storage.read_notice_ = not_saving_notice(folder, "create the folder", ec);
    storage.update_notices();
    return storage;
  }
  const auto& file = storage.file_;
  auto text = files.read(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return storage; // no file yet: the first save writes one
    }
    // Whatever made it unreadable (permissions, a folder of that name, a disk
    // error), what it holds may still be the player's: it is never overwritten.
    log::warn(log::Target::App,
              "could not read the storage file, nothing will be saved",
              log::field("path", log::lazy([&] { return file.string(); })),
              log::field("error", log::lazy([&] { return error_text(text.error()); })));
    storage.saves_ = false;
    storage.read_notice_ = not_saving_notice(file, "read", text.error());
    storage.update_notices();
    return storage;
  }
  if (auto values = parse_storage_file(*text)) {
    storage.values_ = std::move(*values);
    return storage;
  }
  // Not a storage file as a whole: kept under a name of its own before
  // anything is written, and the storage starts empty.
  for (int n = 0; n < kAsideNames; ++n) {
    auto aside = aside_file(file, n);
    auto moved = files.rename_new(file, aside);
    if (moved) {
      log::warn(log::Target::App,
                "storage file not readable, kept aside, starting empty",
                log::field("path", log::lazy([&] { return aside.string(); })));
      storage.read_notice_ =
          notice_with_path("Couldn't read the saved settings; they were kept as ", aside, "");
      storage.update_notices();
      return storage;
    }
    if (moved.error() == std::errc::no_such_file_or_directory) {
      // Gone meanwhile: another window kept it aside.
      log::warn(log::Target::App,
                "storage file not readable, starting empty",
                log::field("path", log::lazy([&] { return file.string(); })));
      storage.read_notice_ = StorageNotice{"Couldn't read the saved settings."};
      storage.update_notices();
      return storage;
    }
    if (moved.error() != std::errc::file_exists || n + 1 == kAsideNames) {
      log::warn(log::Target::App,
                "storage file not readable and not kept aside, nothing will be saved",
                log::field("path", log::lazy([&] { return file.string(); })),
                log::field("error", log::lazy([&] { return error_text(moved.error()); })));
      storage.saves_ = false;
      storage.read_notice_ = not_saving_notice(file, "read or keep", moved.error());
      storage.update_notices();
      return storage;
    }
  }
  return storage;
}

FileStorage::FileStorage(FileStorage&& other) noexcept
    : file_(std::move(other.file_))
    , files_(other.files_)
    , values_(std::move(other.values_))
    , pending_(other.pending_)
    , saves_(other.saves_)
    , read_notice_(std::move(other.read_notice_))
    , write_failure_(std::move(other.write_failure_))
    , notices_(std::move(other.notices_))
    , write_(std::move(other.write_))
    , writer_(std::move(other.writer_)) {}

FileStorage::~FileStorage() {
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
    pending_ = true;
  } else if (it->second != value) {
    it->second = std::move(value);
    pending_ = true;
  }
}

void FileStorage::on_outcome_change(std::function<void()> listener) {
  wait();
  write_->listener = std::move(listener);
}

void FileStorage::poll() {
  if (writer_.joinable() && write_->done.load(std::memory_order_acquire)) {
    take_outcome();
  }
}

void FileStorage::wait() {
  if (writer_.joinable()) {
    take_outcome();
  }
}

void FileStorage::take_outcome() {
  writer_.join();
  write_failure_ = write_->failure;
  if (write_failure_) {
    pending_ = true; // tried again at the next flush
  }
  update_notices();
}

void FileStorage::update_notices() {
  notices_.clear();
  if (read_notice_) {
    notices_.push_back(*read_notice_);
  }
  if (write_failure_) {
    notices_.push_back(StorageNotice{"Settings can't be saved: " + error_text(*write_failure_)});
  }
}

void FileStorage::flush() {
  poll();
  if (!pending_ || !saves_) {
    return;
  }
  wait();
  Write* write = write_.get();
  write->done.store(false, std::memory_order_relaxed);
  // Owned by this storage: joined before the next write and on destruction. It
  // touches only its copies and the Write, which outlives it.
  try {
    writer_ = std::thread([files = files_,
                           file = file_,
                           text = storage_file_text(values_),
                           write,
                           before = write_failure_] {
      set_current_thread_name("quorvel-storage");
      auto failure = write_storage_file(*files, file, text);
      std::optional<std::error_code> code;
      if (failure) {
        code = failure->code;
      }
      // Logged when the outcome changes, not at every try while the disk is full.
      bool changed = code != before;
      if (changed && failure) {
        log::warn(log::Target::App,
                  "could not write the storage file, trying again at the next save",
                  log::field("path", log::lazy([&] { return failure->path.string(); })),
                  log::field("error", log::lazy([&] { return error_text(failure->code); })));
      } else if (changed) {
        log::info(log::Target::App,
                  "storage file written again",
                  log::field("path", log::lazy([&] { return file.string(); })));
      }
      write->failure = code;
      write->done.store(true, std::memory_order_release);
      if (changed && write->listener) {
        write->listener();
      }
    });
  } catch (const std::system_error& e) {
    // No thread for it: still pending, and shown as a failed save.
    log::warn(log::Target::App,
              "could not start writing the storage file",
              log::field("error", e.what()));
    write_failure_ = e.code();
    update_notices();
    return;
  }
  pending_ = false;
}

} // namespace quorvel::app
