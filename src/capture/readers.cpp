#include "capture/readers.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <cstdlib>
#include <map>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "base/ui.h"
#include "capture/clipboard_server.h"
#include "services/x11.h"

namespace readers {

namespace {

// Made once and never freed: the event filter outlives main.
struct State {
  bool filtering = false;
  bool listening = false;
  bool hearing = false;  // the server took the selection of raw presses
  uint8_t input_opcode = 0;
  uint64_t presses = 0;
  std::map<uint32_t, bool> followed;  // window -> still there
};

State& state() {
  static State* s = new State();
  return *s;
}

// Buttons 4 to 7 are the wheel's turns, not clicks.
bool is_click(uint32_t button) { return button < 4 || button > 7; }

// Counts presses and sees followed windows go; every event goes on to Qt.
class Filter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    State& s = state();
    auto* e = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = e->response_type & 0x7f;
    if (kind == XCB_GE_GENERIC && s.listening) {
      auto* g = reinterpret_cast<xcb_ge_generic_event_t*>(e);
      if (g->extension != s.input_opcode) return false;
      if (g->event_type == XCB_INPUT_RAW_KEY_PRESS) ++s.presses;
      if (g->event_type == XCB_INPUT_RAW_BUTTON_PRESS &&
          is_click(reinterpret_cast<xcb_input_raw_button_press_event_t*>(e)->detail))
        ++s.presses;
    } else if (kind == XCB_DESTROY_NOTIFY) {
      auto found = s.followed.find(reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window);
      if (found != s.followed.end()) found->second = false;
    }
    return false;
  }
};

uint32_t root_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// Selects the raw presses of every master device on the root window, or none.
bool select_presses(xcb_connection_t* c, bool on) {
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } request{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
            on ? uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS} : 0};
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_input_xi_select_events_checked(c, root_of(c), 1, &request.head));
  std::free(error);
  return error == nullptr;
}

// Stops following every window still there. A window may go at any moment:
// the error of a late change is taken here, never left to Qt's event loop.
void let_go(xcb_connection_t* c) {
  State& s = state();
  const uint32_t none = 0;
  for (const auto& [window, there] : s.followed)
    if (there) xcb_discard_reply(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &none).sequence);
  s.followed.clear();
}

}  // namespace

void listen(bool on) {
  xcb_connection_t* c = x11::connection();
  if (!c || !base::on_ui_thread()) return;
  State& s = state();
  let_go(c);
  if (!s.filtering) {
    s.filtering = true;
    QCoreApplication::instance()->installNativeEventFilter(new Filter());
  }
  if (on == s.listening) return;
  s.listening = on;
  if (!on) {
    if (s.hearing) (void)select_presses(c, false);
    s.hearing = false;
    return;
  }
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  s.hearing = input && input->present && select_presses(c, true);
  if (s.hearing) s.input_opcode = input->major_opcode;
}

std::optional<uint64_t> presses() {
  const State& s = state();
  if (!s.listening || !s.hearing) return std::nullopt;
  return s.presses;
}

std::optional<Reader> current() {
  xcb_connection_t* c = x11::connection();
  auto request = clipboard_server::current();
  if (!c || !request) return std::nullopt;
  const uint32_t client_part = ~xcb_get_setup(c)->resource_id_mask;
  Reader reader{request->requestor & client_part, request->requestor, false};
  if (auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)) {
    // None and PointerRoot name no client.
    const uint32_t window = focus->focus;
    std::free(focus);
    reader.focused =
        window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && (window & client_part) == reader.client;
  }
  return reader;
}

bool follow(uint32_t window) {
  xcb_connection_t* c = x11::connection();
  if (!c || !base::on_ui_thread()) return false;
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask));
  std::free(error);
  if (error) return false;
  state().followed[window] = true;
  return true;
}

bool gone(uint32_t window) {
  const State& s = state();
  auto found = s.followed.find(window);
  return found == s.followed.end() || !found->second;
}

}  // namespace readers
