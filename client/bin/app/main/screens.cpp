/*
 * Draws the app's window each frame with Dear ImGui: the join form (server, name, audio devices,
 * more settings and the Join button) until a join succeeds, then the jam view with stats, level
 * meters and a per-player mixer. draw_central_panel picks the view from app.phase and, when the
 * storage has notices, puts a footer window for them below the main one. All sizes are given in
 * points and scaled by app.zoom through Layout. Form edits go straight into app.settings; mixer
 * edits are collected as LevelChange entries and passed to apply_level_changes. setup_gui styles
 * ImGui and loads the fonts that the drawing code reads from app.fonts.
 */
#include "client_app.hpp"
#include "quorvel/app/view_text.hpp"
#include "quorvel/common/text.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <limits>

namespace quorvel::app {
namespace {

constexpr const char* kTagline =
    "Jam with your friends over the internet, in time with Ableton Live.";
constexpr const char* kServerHint = "e.g. 203.0.113.7 or jam.example.org";
// The fixed choices of buffer_combo, offered after its entry for no value.
constexpr uint32_t kBufferSizes[] = {32, 64, 128, 256, 512};

const ImVec4 kStrong(1.0f, 1.0f, 1.0f, 1.0f);

// Scales 0–255 channels to ImGui's 0–1 floats, always fully opaque; e.g. r = 255 gives 1.0 and 128
// gives about 0.502.
ImVec4 colour(Rgb c) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
}
// Read at each call, so it follows the style that setup_gui sets; used for secondary text.
ImVec4 weak() {
  return ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
}

// Layout sizes are given in points and drawn at the zoom factor.
struct Layout {
  float zoom;
  // For example, at zoom 1.5, pt(280) is 420 pixels.
  float pt(float v) const { return v * zoom; }
  ImVec2 pt(float x, float y) const { return ImVec2(x * zoom, y * zoom); }
  // An invisible item v points high, so the cursor moves down by that much.
  void gap(float v) const { ImGui::Dummy(ImVec2(0.0f, pt(v))); }
};

// Passes both ends, so the text need not be null-terminated.
void text(std::string_view s) {
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
}

void text_in(const ImVec4& c, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, c);
  text(s);
  ImGui::PopStyleColor();
}

// A wrap position of 0 wraps at the right edge of the window; each push is popped in reverse
// order.
void wrapped_in(const ImVec4& c, const std::string& s) {
  ImGui::PushStyleColor(ImGuiCol_Text, c);
  ImGui::PushTextWrapPos(0.0f);
  text(s);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Applies to the item drawn just before the call. The "%s" keeps a '%' in the text from being read
// as a format.
void tooltip(const std::string& s, ImGuiHoveredFlags flags = 0) {
  if (ImGui::IsItemHovered(flags)) {
    ImGui::SetTooltip("%s", s.c_str());
  }
}

// A button of at least the minimum size, its text in the given font and colour.
bool big_button(const char* label, ImFont* font, const ImVec4& c, ImVec2 min_size) {
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, c);
  // Measured in the pushed font, so the size matches the drawn label.
  ImVec2 size = ImGui::CalcTextSize(label);
  ImVec2 padding = ImGui::GetStyle().FramePadding;
  // Text plus padding on both sides, but never below min_size; e.g. a 40-pixel label with 4-pixel
  // padding gives 48, raised to a minimum of 90.
  size = ImVec2(std::max(size.x + 2 * padding.x, min_size.x),
                std::max(size.y + 2 * padding.y, min_size.y));
  bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return clicked;
}

void section_heading(const ClientApp& app, std::string_view title) {
  // Titles are drawn at 17 points in full white, with a separator rule under them.
  ImGui::PushFont(app.fonts.size17);
  text_in(kStrong, title);
  ImGui::PopFont();
  ImGui::Separator();
}

// A table laid out as a grid with the given spacing between cells.
class Grid {
 public:
  // Each cell gets half of dx and dy as padding on every side, so neighbouring cells are dx and dy
  // apart; e.g. dx 12 at zoom 1 gives 6 on each side and 12 between columns. Columns fit their
  // contents, and the table stays out of ImGui's saved settings.
  Grid(const Layout& layout,
       const char* id,
       int columns,
       float dx,
       float dy,
       ImGuiTableFlags extra = 0) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, layout.pt(dx / 2, dy / 2));
    open_ = ImGui::BeginTable(
        id, columns, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings | extra);
  }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  // ImGui allows EndTable only after a BeginTable that returned true. The style variable is popped
  // every time, because the constructor always pushes it.
  ~Grid() {
    if (open_) {
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
  bool open() const { return open_; }
  // Starts a row with its label in the first column; the caller fills the second.
  void row(std::string_view label) const {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Lowers the label so it lines up with the framed widget in the second column.
    ImGui::AlignTextToFramePadding();
    text(label);
    ImGui::TableSetColumnIndex(1);
  }

 private:
  bool open_ = false;
};

void spinner(const ClientApp& app) {
  float size = ImGui::GetFrameHeight();
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 centre(p.x + size / 2, p.y + size / 2);
  // Leaves 2 points inside the frame for the stroke, which is 2 points wide.
  float radius = size / 2 - app.zoom * 2;
  // Turns in steps of the timed frames, so that the frames drawn after input
  // in between draw the same and the window can settle.
  auto start = static_cast<float>(std::floor(ImGui::GetTime() * 10.0) * 0.6);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + 4.5f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, app.zoom * 2);
  // Reserves the square so the next item is placed after the drawing.
  ImGui::Dummy(ImVec2(size, size));
}

void device_combo(const Layout& layout,
                  const char* id,
                  std::optional<std::string>& selection,
                  const std::vector<client::DeviceInfo>& devices) {
  ImGui::SetNextItemWidth(layout.pt(280));
  // No selection means the system default, which is stored as nullopt.
  std::string shown = selection.value_or("System default");
  if (ImGui::BeginCombo(id, shown.c_str())) {
    if (ImGui::Selectable("System default", !selection)) {
      selection.reset();
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      // Keeps the IDs of two entries apart even when their labels are equal.
      ImGui::PushID(static_cast<int>(i));
      // Devices are matched and stored by name; comparing nullopt with a name gives false.
      if (ImGui::Selectable(device_label(devices[i]).c_str(), selection == devices[i].name)) {
        selection = devices[i].name;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
}

void jam_fields(ClientApp& app, const Layout& layout) {
  Settings& s = app.settings;
  section_heading(app, "Jam");
  // The Grid lives until the end of the if statement, so its destructor ends the table after the
  // last row.
  if (Grid grid(layout, "jam", 2, 12, 8); grid.open()) {
    grid.row("Server");
    ImGui::SetNextItemWidth(layout.pt(280));
    ImGui::InputTextWithHint("##server", kServerHint, &s.server);
    grid.row("Your name");
    ImGui::SetNextItemWidth(layout.pt(280));
    ImGui::InputTextWithHint("##name", "how others see you", &s.name);
  }
}

// True when another driver was picked.
bool host_combo(const Layout& layout,
                std::optional<std::string>& host,
                const std::vector<std::string>& hosts) {
  // Only a real change counts: picking the entry already selected leaves changed false, so the
  // device lists are not reloaded for nothing.
  bool changed = false;
  ImGui::SetNextItemWidth(layout.pt(280));
  std::string shown = host.value_or("Default");
  if (ImGui::BeginCombo("##host", shown.c_str())) {
    if (ImGui::Selectable("Default", !host)) {
      changed = changed || host.has_value();
      host.reset();
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      const auto& name = hosts[i];
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(name.c_str(), host == name)) {
        // Compared before the assignment below, while host still holds the old value.
        changed = changed || host != name;
        host = name;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

void input_channel_row(const Grid& grid,
                       const Layout& layout,
                       Settings& s,
                       const std::vector<client::DeviceInfo>& inputs) {
  // channel_picker gives the row label, the highest channel and an optional note about the pair.
  auto picker = channel_picker(s, inputs);
  grid.row(picker.label);
  int channel = s.input_channel;
  ImGui::SetNextItemWidth(layout.pt(60));
  // At 0.05 per pixel, a drag of 20 pixels moves one channel. The result is clamped again before
  // it is narrowed to uint16_t, and it is stored only when the drag changed it.
  if (ImGui::DragInt(
          "##channel", &channel, 0.05f, 1, picker.max, "%d", ImGuiSliderFlags_AlwaysClamp)) {
    s.input_channel = static_cast<uint16_t>(std::clamp<int>(channel, 1, picker.max));
  }
  if (picker.pair_label) {
    ImGui::SameLine();
    text(*picker.pair_label);
  }
}

// True when the device lists are to be reloaded.
bool audio_fields(ClientApp& app, const Layout& layout) {
  Settings& s = app.settings;
  bool reload = false;
  section_heading(app, "Audio");
  if (Grid grid(layout, "audio", 2, 12, 8); grid.open()) {
    grid.row("Driver");
    // A different driver means the device lists must be loaded again for it.
    reload = host_combo(layout, s.host, app.devices.hosts);

    grid.row("Input");
    device_combo(layout, "##input", s.input, app.devices.inputs);
    input_channel_row(grid, layout, s, app.devices.inputs);

    grid.row("Output");
    device_combo(layout, "##output", s.output, app.devices.outputs);

    // An empty label keeps the checkbox in the second column, under the widgets.
    grid.row("");
    ImGui::Checkbox("Stereo", &s.stereo);
    tooltip("Send two inputs and hear a stereo mix you can pan. Uses about 320 kbit/s instead of "
            "250.");
  }

  if (ImGui::Button("Refresh devices")) {
    reload = true;
  }
  // The loading error is drawn in red beside the button.
  if (app.devices.error) {
    ImGui::SameLine();
    wrapped_in(colour(kRed), *app.devices.error);
  }
  return reload;
}

void buffer_combo(std::optional<uint32_t>& buffer) {
  if (ImGui::BeginCombo("##buffer", buffer_text(buffer).c_str())) {
    // The entry for no value is labelled by buffer_text itself and is selected while the setting
    // is unset.
    if (ImGui::Selectable(buffer_text(std::nullopt).c_str(), !buffer)) {
      buffer.reset();
    }
    for (uint32_t size : kBufferSizes) {
      if (ImGui::Selectable(buffer_text(size).c_str(), buffer == size)) {
        buffer = size;
      }
    }
    ImGui::EndCombo();
  }
}

void more_settings(Settings& s, const Layout& layout) {
  // Nothing is drawn while the section is collapsed; its open state is stored with the GUI memory.
  if (!remembered_collapsing_header("More settings")) {
    return;
  }
  Grid grid(layout, "more", 2, 12, 8);
  if (!grid.open()) {
    return;
  }
  grid.row("Buffer size");
  buffer_combo(s.buffer);

  grid.row("Sound quality");
  if (ImGui::RadioButton("Compressed (Opus)", !s.pcm)) {
    s.pcm = false;
  }
  tooltip("Best for most internet connections");
  ImGui::SameLine();
  if (ImGui::RadioButton("Uncompressed", s.pcm)) {
    s.pcm = true;
  }
  tooltip("A little less delay, but needs about 900 kbit/s (1.7 Mbit/s in stereo)");

  grid.row("Network buffer");
  // The depth a join will use, also for a stored value beyond the cap.
  int jitter = static_cast<int>(jitter_to_use(s.jitter));
  // Steps of 1 to 12; the label shows the step count times 2.5 ms, e.g. 4 steps reads "4 × 2.5
  // ms", which is 10 ms.
  if (ImGui::SliderInt("##jitter", &jitter, 1, 12, "%d × 2.5 ms")) {
    // Clamped again, so the stored value stays within 1–12.
    s.jitter = static_cast<uint64_t>(std::clamp(jitter, 1, 12));
  }
  tooltip("Raise it if you hear crackles. It also grows by itself on an uneven connection.");

  grid.row("");
  ImGui::Checkbox("Sync tempo with Ableton Link", &s.link);
  grid.row("");
  ImGui::Checkbox("Listen only (don't send my input)", &s.listen_only);
}

// The Jam, Audio and More-settings parts of the form; true when the device
// lists are to be reloaded.
bool settings_form(ClientApp& app, const Layout& layout) {
  jam_fields(app, layout);
  layout.gap(10);
  bool reload = audio_fields(app, layout);
  layout.gap(6);
  more_settings(app.settings, layout);
  return reload;
}

void join_screen(ClientApp& app, Gui& gui, const Layout& layout) {
  layout.gap(4);
  ImGui::PushFont(app.fonts.size26);
  text_in(kStrong, "quorvel");
  ImGui::PopFont();
  text_in(weak(), kTagline);
  layout.gap(10);

  // A size of (0, 0) fills the rest of the window, so the form scrolls inside it. EndChild below
  // runs whatever BeginChild returned, as ImGui requires.
  if (ImGui::BeginChild("join_scroll", ImVec2(0, 0), false)) {
    bool connecting = std::holds_alternative<Connecting>(app.phase);
    // While connecting, the form is still shown but cannot be edited.
    ImGui::BeginDisabled(connecting);
    bool reload = settings_form(app, layout);
    ImGui::EndDisabled();
    if (reload) {
      // Reloaded for the driver just chosen, in the same frame as the change.
      app.devices = load_devices(app.settings.host);
    }

    layout.gap(14);
    if (connecting) {
      spinner(app);
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      text("Connecting…");
    } else if (big_button("   Join   ", app.fonts.size20, kStrong, layout.pt(140, 40))) {
      on_join_clicked(app, gui);
    }

    if (app.error) {
      layout.gap(8);
      wrapped_in(colour(kRed), *app.error);
    }
  }
  ImGui::EndChild();
}

void stat_cell(const ClientApp& app, const Layout& layout, const StatCell& cell) {
  ImFont* label_font = app.fonts.small;
  ImFont* value_font = app.fonts.size16;
  // Both lines are measured in the fonts they are drawn in, so the box fits its text.
  ImVec2 label_size =
      label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, 0.0f, cell.label.c_str());
  ImVec2 value_size =
      value_font->CalcTextSizeA(value_font->FontSize, FLT_MAX, 0.0f, cell.value.c_str());
  float margin = layout.pt(6);
  float spacing = layout.pt(2);
  // Both lines are centred in the wider one's width; e.g. a label 40 wide and a value 60 wide give
  // an inner width of 60, with the label 10 in from the left.
  float inner = std::max(label_size.x, value_size.x);
  ImVec2 size(inner + 2 * margin, label_size.y + spacing + value_size.y + 2 * margin);

  ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(label_font,
                label_font->FontSize,
                ImVec2(p.x + margin + (inner - label_size.x) / 2, p.y + margin),
                ImGui::GetColorU32(weak()),
                cell.label.c_str());
  draw->AddText(
      value_font,
      value_font->FontSize,
      ImVec2(p.x + margin + (inner - value_size.x) / 2, p.y + margin + label_size.y + spacing),
      ImGui::GetColorU32(colour(cell.colour)),
      cell.value.c_str());
  // The border is app.zoom pixels wide, with the style's frame rounding.
  draw->AddRect(p,
                ImVec2(p.x + size.x, p.y + size.y),
                ImGui::GetColorU32(ImGuiCol_Border),
                ImGui::GetStyle().FrameRounding,
                0,
                app.zoom);
  // The drawing takes no layout space, so this reserves the box and SameLine puts the next cell to
  // its right.
  ImGui::Dummy(size);
}

void level_meter(const Layout& layout, const char* label, float level) {
  // level_meter_value gives the bar's fill and its text.
  auto meter = level_meter_value(level);
  ImVec2 box = layout.pt(34, 16);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 label_size = ImGui::CalcTextSize(label);
  float bar_height = ImGui::GetFrameHeight();
  // The label is centred in a box 34 points wide and, vertically, in the bar's frame height.
  ImGui::GetWindowDrawList()->AddText(
      ImVec2(p.x + (box.x - label_size.x) / 2, p.y + (bar_height - label_size.y) / 2),
      ImGui::GetColorU32(ImGuiCol_Text),
      label);
  ImGui::Dummy(ImVec2(box.x, std::max(box.y, bar_height)));
  ImGui::SameLine();
  // The bar is at most 320 points wide, or narrower when less room is left.
  float width = std::min(layout.pt(320), ImGui::GetContentRegionAvail().x);
  ImGui::ProgressBar(meter.fill, ImVec2(width, 0), meter.text.c_str());
}

float text_width(std::string_view s) {
  // Measured in the current font, so push the drawing font before measuring.
  return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
}

// The ellipsis of shortened names; three dots with a font that lacks "…".
std::string_view ellipsis() {
  ImFont* font = ImGui::GetFont();
  return font != nullptr && font->FindGlyphNoFallback(0x2026) != nullptr ? "…" : "...";
}

// A remote name on one line, shortened to fit; the full name in its tooltip
// when what is drawn differs from it.
void name_text(const std::string& name, float room, std::string_view suffix = {}) {
  auto shown = shown_name(name, room, text_width, ellipsis(), suffix);
  text(shown.text);
  if (shown.tooltip) {
    // The tooltip shows the whole name, with the suffix such as " (you)".
    tooltip(name + std::string(suffix));
  }
}

void players_grid(const Layout& layout,
                  uint16_t own_id,
                  bool stereo,
                  const std::vector<proto::RosterEntry>& peers,
                  Rows& rows,
                  std::vector<LevelChange>& changes) {
  // Every row's controls stay inside the window: long names are shortened and,
  // in a narrow window, the sliders narrow too. The table does not clip its
  // cells, so the own row's note may run on under Pan and Mute.
  constexpr float kCellPadding = 8.0f; // half of the grid's cell spacing
  constexpr const char* kYou = " (you)";
  constexpr const char* kOwnNote = "you hear yourself directly";
  const ImGuiStyle& style = ImGui::GetStyle();
  float pad = layout.pt(kCellPadding);
  // Wide enough for either label, so the button keeps its width when it toggles.
  float mute_width = std::max(text_width("Mute"), text_width("Unmute")) + 2 * style.FramePadding.x;
  // Starts from the header, so the column is never narrower than "Name"; the own name counts with
  // " (you)".
  float widest = text_width("Name");
  for (const auto& peer : peers) {
    widest = std::max(widest,
                      shown_name_width(peer.name, text_width) +
                          (peer.id == own_id ? text_width(kYou) : 0));
  }
  MixerSpace space;
  space.available = ImGui::GetContentRegionAvail().x;
  // Four columns with padding on both sides of each make 8 pads; at zoom 1 that is 64 pixels plus
  // the Mute button.
  space.fixed = mute_width + 8 * pad;
  space.widest_name = widest;
  space.name_min = layout.pt(110);
  space.slider = layout.pt(140);
  space.slider_min = layout.pt(50);
  // This is also true for an empty roster.
  bool alone = std::all_of(
      peers.begin(), peers.end(), [&](const proto::RosterEntry& p) { return p.id == own_id; });
  if (alone) {
    space.slider = 0; // no sliders drawn: the own name may take their room
    space.slider_min = 0;
  }
  MixerWidths widths = mixer_widths(space);
  auto fit = [&](const std::string& name, float room) {
    return fit_text(name, room, text_width, ellipsis());
  };

  Grid grid(
      layout, "players", 4, 2 * kCellPadding, 10, ImGuiTableFlags_RowBg | ImGuiTableFlags_NoClip);
  if (!grid.open()) {
    return;
  }
  // Only three headers; the Mute column has none.
  ImGui::TableNextRow();
  const char* headers[] = {"Name", "Volume", "Pan"};
  for (int i = 0; i < 3; ++i) {
    ImGui::TableSetColumnIndex(i);
    text_in(kStrong, headers[i]);
  }

  for (const auto& peer : peers) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    if (peer.id == own_id) {
      name_text(peer.name, widths.name, kYou);
      ImGui::TableSetColumnIndex(1);
      // Drawn over the row's empty cells without widening the Volume column.
      auto note = fit(kOwnNote, space.available - std::min(widths.name, widest) - 4 * pad);
      ImGui::GetWindowDrawList()->AddText(ImGui::GetCursorScreenPos(),
                                          ImGui::GetColorU32(weak()),
                                          note.data(),
                                          note.data() + note.size());
      // Reserves the slider width and one line of height without widening the column. continue
      // skips the mixer state, so the own player never gets a Level or a change.
      ImGui::Dummy(ImVec2(widths.slider, ImGui::GetTextLineHeight()));
      continue;
    }
    // Keeps the Level already stored for this peer across frames, or adds a default one for a new
    // peer.
    Level& row = rows.try_emplace(peer.id, Level{}).first->second;
    // A copy taken before the widgets, to tell afterwards whether this frame changed anything.
    const Level before = row;
    // The peer's id keeps each row's "##volume" and "##pan" IDs apart.
    ImGui::PushID(static_cast<int>(peer.id));

    ImGui::AlignTextToFramePadding();
    name_text(peer.name, widths.name);

    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(widths.slider);
    // Gain from 0 to 2 with an empty format, so no number is drawn on the slider and the value is
    // not rounded to a format; the tooltip shows it as text.
    ImGui::SliderFloat("##volume", &row.gain, 0.0f, 2.0f, "", ImGuiSliderFlags_NoRoundToFormat);
    tooltip(volume_text(row.gain));

    ImGui::TableSetColumnIndex(2);
    // Pan can only be set in stereo; the tooltip stays visible on the disabled slider to explain
    // why.
    ImGui::BeginDisabled(!stereo);
    ImGui::SetNextItemWidth(widths.slider);
    ImGui::SliderFloat("##pan", &row.pan, -1.0f, 1.0f, "", ImGuiSliderFlags_NoRoundToFormat);
    ImGui::EndDisabled();
    if (stereo) {
      tooltip(pan_text(row.pan));
    } else {
      tooltip("Turn on Stereo (before joining) to pan players",
              ImGuiHoveredFlags_AllowWhenDisabled);
    }

    ImGui::TableSetColumnIndex(3);
    bool was_muted = row.muted;
    // A muted row's button is drawn in the pressed colour. was_muted is captured before the click
    // can flip row.muted, so the pop always matches the push.
    if (was_muted) {
      ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    }
    if (ImGui::Button(was_muted ? "Unmute" : "Mute", ImVec2(mute_width, 0))) {
      row.muted = !row.muted;
    }
    if (was_muted) {
      ImGui::PopStyleColor();
    }
    ImGui::PopID();

    // Written as negations so that a NaN counts as a change.
    if (!(row.gain == before.gain) || !(row.pan == before.pan) || row.muted != before.muted) {
      // Each changed row is queued with its name, id and new values; it is applied after the grid
      // is drawn.
      changes.push_back({peer.name, peer.id, row.gain, row.pan, row.muted});
    }
  }
}

void joined_view(ClientApp& app, JoinedState& joined, const Layout& layout) {
  const auto& status = joined.status;
  layout.gap(4);

  // Header row: the heading, and Leave at the right end, centred on one line.
  std::string heading = "In the jam at " + text::trim(app.settings.server);
  // Each part is measured in the font it is drawn in.
  ImGui::PushFont(app.fonts.heading);
  ImVec2 heading_size = ImGui::CalcTextSize(heading.c_str());
  ImGui::PopFont();
  ImGui::PushFont(app.fonts.size16);
  ImVec2 padding = ImGui::GetStyle().FramePadding;
  ImVec2 leave_text = ImGui::CalcTextSize("Leave");
  ImGui::PopFont();
  // Leave is at least 90 × 30 points.
  ImVec2 leave_size(std::max(leave_text.x + 2 * padding.x, layout.pt(90)),
                    std::max(leave_text.y + 2 * padding.y, layout.pt(30)));
  float row_height = std::max(heading_size.y, leave_size.y);
  ImVec2 start = ImGui::GetCursorPos();
  // Both parts are centred vertically in the taller one's height; e.g. a heading 24 high in a row
  // 30 high starts 3 lower.
  ImGui::SetCursorPos(ImVec2(start.x, start.y + (row_height - heading_size.y) / 2));
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::PushFont(app.fonts.heading);
  // A long server address is shortened rather than run under Leave.
  float heading_room = right - leave_size.x - ImGui::GetStyle().ItemSpacing.x - start.x;
  auto shown = fit_text(heading, heading_room, text_width, ellipsis());
  text(shown);
  ImGui::PopFont();
  // The tooltip appears only when the heading was shortened.
  if (shown != heading) {
    tooltip(heading);
  }
  ImGui::SetCursorPos(
      ImVec2(std::max(right - leave_size.x, start.x), start.y + (row_height - leave_size.y) / 2));
  bool leave_clicked =
      big_button("Leave", app.fonts.size16, ImGui::GetStyleColorVec4(ImGuiCol_Text), leave_size);
  // Moves the cursor under the whole row, because both items were placed by hand.
  ImGui::SetCursorPos(ImVec2(start.x, start.y + row_height + ImGui::GetStyle().ItemSpacing.y));

  layout.gap(6);
  auto cells = stat_cells(status);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine();
    }
    stat_cell(app, layout, cells[i]);
  }

  layout.gap(6);
  if (status.stereo) {
    level_meter(layout, "L", status.levels.first);
    level_meter(layout, "R", status.levels.second);
  } else {
    level_meter(layout, "Mix", status.levels.first);
  }

  layout.gap(10);
  section_heading(app, "Players");
  text_in(weak(), "These settings change only what you hear.");
  layout.gap(4);

  // Filled by players_grid and handed on once the scrolling child has ended.
  std::vector<LevelChange> changes;
  if (ImGui::BeginChild("players_scroll", ImVec2(0, 0), false)) {
    players_grid(layout, status.own_id, status.stereo, status.peers, joined.rows, changes);
  }
  ImGui::EndChild();

  // apply_level_changes also receives the settings; gain and pan reach the engine through the
  // callback.
  apply_level_changes(
      changes, status.stereo, app.settings, [&joined](uint16_t id, float gain, float pan) {
        joined.engine.set_peer_mix(id, gain, pan);
      });

  // Handled last in the frame, after the last use of joined above.
  if (leave_clicked) {
    leave(app);
  }
}

// The storage's lines at the foot of the window, one line each; a line that
// had to be shortened shows in full in its tooltip.
void storage_notices(const std::vector<StorageNotice>& notices) {
  float room = ImGui::GetContentRegionAvail().x;
  for (size_t i = 0; i < notices.size(); ++i) {
    const auto& notice = notices[i];
    // fit_line is given where the path starts within the text; the tooltip shows the full line
    // when it was shortened.
    auto shown = fit_line(notice.text, notice.path_at, room, text_width, ellipsis());
    ImGui::PushID(static_cast<int>(i));
    text_in(colour(kAmber), shown);
    if (shown != notice.text) {
      tooltip(notice.text);
    }
    ImGui::PopID();
  }
}

} // namespace

void draw_central_panel(ClientApp& app, Gui& gui) {
  Layout layout{app.zoom};
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const auto& notices = gui.storage_notices();
  // Two window paddings plus one line per notice; e.g. 2 notices with 8-pixel padding and 17-pixel
  // lines give 50 pixels.
  const float footer = notices.empty() ? 0.0f
                                       : 2 * ImGui::GetStyle().WindowPadding.y +
                                             static_cast<float>(notices.size()) *
                                                 ImGui::GetTextLineHeightWithSpacing();
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::SetNextWindowPos(viewport->WorkPos);
  // The main window takes the work area minus the footer, so the notices never cover it.
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, viewport->WorkSize.y - footer));
  // ImGui requires End after every Begin, whatever Begin returned.
  if (ImGui::Begin("##central", nullptr, flags)) {
    if (auto* joined = std::get_if<JoinedState>(&app.phase)) {
      joined_view(app, *joined, layout);
    } else {
      join_screen(app, gui, layout);
    }
  }
  ImGui::End();
  if (notices.empty()) {
    return;
  }
  // The footer sits at the bottom edge of the work area, in the space the main window leaves.
  ImGui::SetNextWindowPos(
      ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + viewport->WorkSize.y - footer));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, footer));
  if (ImGui::Begin("##storage", nullptr, flags)) {
    storage_notices(notices);
  }
  ImGui::End();
}

Fonts setup_gui(float zoom) {
  ImGuiIO& io = ImGui::GetIO();
  // Lets the buttons be used from the keyboard as well as with the mouse.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; // buttons work from the keyboard too

  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 2.0f;
  style.GrabRounding = 2.0f;
  style.Colors[ImGuiCol_Text] = ImVec4(0.82f, 0.82f, 0.82f, 1.0f);
  style.Colors[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.55f, 0.55f, 1.0f);
  // Scaled after the rounding is set, so the rounding grows with the zoom as well.
  style.ScaleAllSizes(zoom);

  // The glyph tables are arrays of uint16_t read as ImWchar, which works only when ImWchar is 16
  // bits wide.
  static_assert(sizeof(ImWchar) == sizeof(uint16_t));
  auto font_file = find_ui_font();
  // Rounded to whole pixels; e.g. 12.5 points at zoom 1.5 is 18.75, which becomes 19. When there
  // is no system font, or it fails to load, ImGui's built-in font is used at the same size.
  auto add = [&](float points, const uint16_t* glyphs) {
    float pixels = std::round(points * zoom);
    if (font_file) {
      if (ImFont* f = io.Fonts->AddFontFromFileTTF(
              font_file->c_str(), pixels, nullptr, reinterpret_cast<const ImWchar*>(glyphs))) {
        return f;
      }
    }
    ImFontConfig config;
    config.SizePixels = pixels;
    return io.Fonts->AddFontDefault(&config);
  };
  Fonts fonts;
  // Remote text is drawn in the body font (names, devices, errors, tooltips)
  // and the heading (the server address); the other sizes draw labels only.
  fonts.body = add(12.5f, remote_text_glyphs()); // the first font added is ImGui's default
  fonts.small = add(9.5f, label_glyphs());
  fonts.heading = add(18.0f, remote_text_glyphs());
  fonts.size16 = add(16.0f, label_glyphs());
  fonts.size17 = add(17.0f, label_glyphs());
  fonts.size20 = add(20.0f, label_glyphs());
  fonts.size26 = add(26.0f, label_glyphs());
  return fonts;
}

} // namespace quorvel::app
