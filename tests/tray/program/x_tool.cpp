// What a desktop does for the tray's end-to-end tests where xdotool has no command:
//   tray-x-tool tray-owner      prints the window that holds screen 0's system tray
//                               selection (a tray host is ready for icons); exit 1: none
//   tray-x-tool close WINDOW    asks the window to close, as a window manager's close
//                               button does (WM_DELETE_WINDOW)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t found = reply->atom;
  std::free(reply);
  return found;
}

int tray_owner(xcb_connection_t* connection) {
  const auto cookie = xcb_get_selection_owner(connection, atom(connection, "_NET_SYSTEM_TRAY_S0"));
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
  xcb_window_t owner = XCB_WINDOW_NONE;
  if (reply != nullptr) owner = reply->owner;
  std::free(reply);
  if (owner == XCB_WINDOW_NONE) return 1;
  std::printf("0x%x\n", owner);
  return 0;
}

int close_window(xcb_connection_t* connection, xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom(connection, "WM_PROTOCOLS");
  message.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  const auto cookie = xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                             reinterpret_cast<const char*>(&message));
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  if (error != nullptr) {
    std::free(error);
    std::fprintf(stderr, "no such window: 0x%x\n", window);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tray-x-tool tray-owner | close WINDOW\n");
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "cannot connect to the X display\n");
    return 2;
  }
  const std::string command = argv[1];
  int status = 2;
  if (command == "tray-owner") {
    status = tray_owner(connection);
  } else if (command == "close" && argc == 3) {
    status = close_window(connection, static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
  } else {
    std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  }
  xcb_disconnect(connection);
  return status;
}
