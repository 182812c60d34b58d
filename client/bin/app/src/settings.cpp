/*
 * Converts Settings to and from a text notation of records written as "(field:value,...)", and
 * keeps that text under kSettingsKey in a Storage. settings_to_text writes every field in a fixed
 * order. settings_from_text parses with read_record, sends each field name to a matching read_into
 * or read_levels call, and then requires the end of the input. Fields absent from the text keep
 * the values of a default-constructed Settings, and unknown fields are skipped. A repeated field
 * fails the whole parse, and so does a Level record lacking any of its three fields.
 */
#include "quorvel/app/settings.hpp"

#include "quorvel/app/notation.hpp"
#include "quorvel/app/storage.hpp"
#include "quorvel/common/log.hpp"

#include <limits>
#include <set>

namespace quorvel::app {
namespace {

using notation::Reader;

// Only the first field leaves out the leading comma, so two fields come out as "gain:1,pan:0",
// never with a comma in front or behind.
void write_field(std::string& out, std::string_view name, bool first = false) {
  if (!first) {
    out += ',';
  }
  out += name;
  out += ':';
}

void write_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// Writes None, or the text quoted by notation::write_text inside Some(...), which is the form
// read_into for optionals reads back.
void write_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  notation::write_text(out, *value);
  out += ')';
}

void write_level(std::string& out, const Level& level) {
  out += '(';
  write_field(out, "gain", true);
  out += notation::format_f32(level.gain);
  write_field(out, "pan");
  out += notation::format_f32(level.pan);
  write_field(out, "muted");
  write_bool(out, level.muted);
  out += ')';
}

// Reads "(field:value,...)", optionally preceded by the record's name, calling
// read_field for each field; read_field returns false for a field it does not
// know, whose value is then skipped.
template <class ReadField>
Result<void> read_record(Reader& r, std::string_view record, ReadField read_field) {
  auto name = r.identifier();
  if (!name) {
    return fail(name.error());
  }
  // A missing name is accepted, so both "(server:...)" and "Settings(server:...)" parse; any other
  // name fails.
  if (*name && **name != record) {
    return fail(r.error("expected " + std::string(record)));
  }
  if (auto open = r.expect('('); !open) {
    return open;
  }
  // Each field name is recorded, so "(a:1,a:2)" fails rather than letting the later value win.
  std::set<std::string, std::less<>> seen;
  while (true) {
    auto close = r.accept(')');
    if (!close) {
      return fail(close.error());
    }
    if (*close) {
      return {};
    }
    auto field = r.identifier();
    if (!field) {
      return fail(field.error());
    }
    if (!*field) {
      return fail(r.error("expected a field name"));
    }
    std::string field_name(**field);
    if (!seen.insert(field_name).second) {
      return fail(r.error("duplicate field " + field_name));
    }
    if (auto colon = r.expect(':'); !colon) {
      return colon;
    }
    // When read_field returns true it has already consumed the value. When it returns false, the
    // value is still unread and is skipped below.
    auto known = read_field(field_name);
    if (!known) {
      return fail(known.error().context("in field " + field_name));
    }
    if (!*known) {
      if (auto skipped = r.skip_value(); !skipped) {
        return skipped;
      }
    }
    // After a comma the loop goes back to accept(')'), so a trailing comma such as "(a:1,)" is
    // allowed. Without a comma, ')' must follow at once.
    auto comma = r.accept(',');
    if (!comma) {
      return fail(comma.error());
    }
    if (!*comma) {
      return r.expect(')');
    }
  }
}

Result<void> read_into(Reader& r, std::string& out) {
  auto t = r.text();
  if (!t) {
    return fail(t.error());
  }
  out = std::move(*t);
  return {};
}

Result<void> read_into(Reader& r, bool& out) {
  auto b = r.boolean();
  if (!b) {
    return fail(b.error());
  }
  out = *b;
  return {};
}

template <class T>
requires std::is_unsigned_v<T> Result<void> read_into(Reader& r, T& out) {
  // The reader is given T's largest value as the limit before the narrowing cast below.
  auto n = r.unsigned_integer(std::numeric_limits<T>::max());
  if (!n) {
    return fail(n.error());
  }
  out = static_cast<T>(*n);
  return {};
}

// Accepts None or Some(value). The value is read into a temporary first, so on failure out keeps
// whatever it held before.
template <class T>
Result<void> read_into(Reader& r, std::optional<T>& out) {
  auto word = r.identifier();
  if (!word) {
    return fail(word.error());
  }
  if (*word && **word == "None") {
    out.reset();
    return {};
  }
  if (!*word || **word != "Some") {
    return fail(r.error("expected None or Some(..)"));
  }
  if (auto open = r.expect('('); !open) {
    return open;
  }
  T value{};
  if (auto v = read_into(r, value); !v) {
    return v;
  }
  if (auto close = r.expect(')'); !close) {
    return close;
  }
  out = std::move(value);
  return {};
}

Result<Level> read_level(Reader& r) {
  std::optional<float> gain;
  std::optional<float> pan;
  std::optional<bool> muted;
  // Each field is collected into an optional, so that a missing field can be told apart from one
  // given with a zero value.
  auto read = read_record(r, "Level", [&](const std::string& field) -> Result<bool> {
    auto read_float = [&](std::optional<float>& out) -> Result<bool> {
      auto f = r.f32();
      if (!f) {
        return fail(f.error());
      }
      out = *f;
      return true;
    };
    if (field == "gain") {
      return read_float(gain);
    }
    if (field == "pan") {
      return read_float(pan);
    }
    if (field == "muted") {
      auto b = r.boolean();
      if (!b) {
        return fail(b.error());
      }
      muted = *b;
      return true;
    }
    return false;
  });
  if (!read) {
    return fail(read.error());
  }
  // Every Level field is required. For example, "(gain:0.5,pan:0)" fails with "missing field muted
  // of Level".
  for (auto [present, name] : {std::pair{gain.has_value(), "gain"},
                               std::pair{pan.has_value(), "pan"},
                               std::pair{muted.has_value(), "muted"}}) {
    if (!present) {
      return fail(r.error(std::string("missing field ") + name + " of Level"));
    }
  }
  return Level{*gain, *pan, *muted};
}

// Parses {"key":Level,...}, which may end with a trailing comma. Entries are built in a local map
// and moved into out only after the closing brace, so a failed parse leaves out unchanged.
Result<void> read_levels(Reader& r, std::unordered_map<std::string, Level>& out) {
  if (auto open = r.expect('{'); !open) {
    return open;
  }
  std::unordered_map<std::string, Level> levels;
  while (true) {
    auto close = r.accept('}');
    if (!close) {
      return fail(close.error());
    }
    if (*close) {
      break;
    }
    auto key = r.text();
    if (!key) {
      return fail(key.error());
    }
    if (auto colon = r.expect(':'); !colon) {
      return colon;
    }
    auto level = read_level(r);
    if (!level) {
      return fail(level.error());
    }
    // For a repeated key, the later Level replaces the earlier one instead of failing.
    levels.insert_or_assign(std::move(*key), *level);
    auto comma = r.accept(',');
    if (!comma) {
      return fail(comma.error());
    }
    if (!*comma) {
      if (auto c = r.expect('}'); !c) {
        return c;
      }
      break;
    }
  }
  out = std::move(levels);
  return {};
}

} // namespace

// Writes the record without the Settings name, and writes every field even when it holds its
// default. The levels are written in the map's iteration order.
std::string settings_to_text(const Settings& s) {
  std::string out = "(";
  write_field(out, "server", true);
  notation::write_text(out, s.server);
  write_field(out, "name");
  notation::write_text(out, s.name);
  write_field(out, "stereo");
  write_bool(out, s.stereo);
  write_field(out, "host");
  write_optional_text(out, s.host);
  write_field(out, "input");
  write_optional_text(out, s.input);
  write_field(out, "output");
  write_optional_text(out, s.output);
  write_field(out, "input_channel");
  out += std::to_string(s.input_channel);
  write_field(out, "buffer");
  // The buffer is written inline as Some(n) or None, the form the unsigned optional read_into
  // parses.
  out += s.buffer ? "Some(" + std::to_string(*s.buffer) + ")" : "None";
  write_field(out, "pcm");
  write_bool(out, s.pcm);
  write_field(out, "jitter");
  out += std::to_string(s.jitter);
  write_field(out, "link");
  write_bool(out, s.link);
  write_field(out, "listen_only");
  write_bool(out, s.listen_only);
  write_field(out, "levels");
  out += '{';
  bool first = true;
  for (const auto& [name, level] : s.levels) {
    if (!first) {
      out += ',';
    }
    first = false;
    notation::write_text(out, name);
    out += ':';
    write_level(out, level);
  }
  out += "})";
  return out;
}

Result<Settings> settings_from_text(std::string_view text) {
  Reader r(text);
  Settings s;
  // Parses into a default-constructed Settings, so each field the text leaves out keeps its
  // default value.
  auto read = read_record(r, "Settings", [&](const std::string& field) -> Result<bool> {
    auto done = [](Result<void> v) -> Result<bool> {
      if (!v) {
        return fail(v.error());
      }
      return true;
    };
    if (field == "server") {
      return done(read_into(r, s.server));
    }
    if (field == "name") {
      return done(read_into(r, s.name));
    }
    if (field == "stereo") {
      return done(read_into(r, s.stereo));
    }
    if (field == "host") {
      return done(read_into(r, s.host));
    }
    if (field == "input") {
      return done(read_into(r, s.input));
    }
    if (field == "output") {
      return done(read_into(r, s.output));
    }
    if (field == "input_channel") {
      return done(read_into(r, s.input_channel));
    }
    if (field == "buffer") {
      return done(read_into(r, s.buffer));
    }
    if (field == "pcm") {
      return done(read_into(r, s.pcm));
    }
    if (field == "jitter") {
      return done(read_into(r, s.jitter));
    }
    if (field == "link") {
      return done(read_into(r, s.link));
    }
    if (field == "listen_only") {
      return done(read_into(r, s.listen_only));
    }
    if (field == "levels") {
      return done(read_levels(r, s.levels));
    }
    return false;
  });
  if (!read) {
    return fail(read.error());
  }
  // Anything after the closing parenthesis makes the whole text unreadable.
  if (auto end = r.expect_end(); !end) {
    return fail(end.error());
  }
  return s;
}

// Returns nullopt both when nothing is stored under the key and when the stored text does not
// parse. Only the second case is logged.
std::optional<Settings> load_settings(const Storage& storage) {
  auto text = storage.get(kSettingsKey);
  if (!text) {
    return std::nullopt;
  }
  auto settings = settings_from_text(*text);
  if (!settings) {
    // The parse error is passed through log::lazy, so its render call sits inside a lambda instead
    // of running here.
    log::debug(log::Target::App,
               "stored settings not readable",
               log::field("error", log::lazy([&] { return settings.error().render(); })));
    return std::nullopt;
  }
  return std::move(*settings);
}

void store_settings(Storage& storage, const Settings& settings) {
  // Replaces whatever is stored under the key with the full text of every field.
  storage.set(kSettingsKey, settings_to_text(settings));
}

} // namespace quorvel::app
