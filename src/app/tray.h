// The tray item with its menu: a QSystemTrayIcon with a
// QMenu, docked by the desktop's tray host (XEmbed or StatusNotifier).
#pragma once
#include <QIcon>
#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QMenu;
class QSystemTrayIcon;

namespace tray {

enum class TrayAction : uint8_t { Open = 0, History = 1, Settings = 2, CheckForUpdates = 3, Quit = 4 };

// Exists exactly while the item is installed.
struct TrayHandle {
  std::unique_ptr<QSystemTrayIcon> item;
  std::unique_ptr<QMenu> menu;
  bool light = false;  // the image shown is the variant for a light panel
  TrayHandle();
  TrayHandle(TrayHandle&&) noexcept;
  TrayHandle& operator=(TrayHandle&&) noexcept;
  ~TrayHandle();
};

// The emblem's tint on a light and on a dark panel (red, green, blue).
inline constexpr uint8_t LIGHT_TINT[3] = {24, 24, 27};
inline constexpr uint8_t DARK_TINT[3] = {255, 255, 255};
inline constexpr uint32_t EMBLEM_SIZE = 36;

void install();
// Sets the tooltip when the item exists; otherwise does nothing.
void set_tooltip(std::string_view text);
// Redraws the emblem in the tint that matches the panel's look.
void match_taskbar();
// Removes the item; safe to call twice.
void remove();

// The seams the tray's tests and the quit's use.
namespace testing {

// What the tray asks of the desktop and the app; tests replace it.
struct Setup {
  std::function<bool()> panel_is_light;
  std::function<void()> quit;
};
Setup& setup();

// The installed item, if any.
const std::optional<TrayHandle>& handle();

}  // namespace testing

namespace imp {

// How many action channels are still open: one while an item is installed.
int action_channels();
// The emblem as an image of n x n pixels (36 unless said) for a light or a
// dark panel.
QImage emblem(bool light, uint32_t n = EMBLEM_SIZE);
// The item's icon: the emblem drawn at the pixel size of the slot it is
// painted into, whole and centred, at any scale.
QIcon icon_for(bool light);

}  // namespace imp

}  // namespace tray
