// Measures how long a window's program leaves its event loop unanswered, from outside.
//
//   stall-probe WINDOW [INTERVAL_MS]
//
// Sends the window the window manager's ping (_NET_WM_PING in a WM_PROTOCOLS client message)
// every INTERVAL_MS (default 10) and waits for its answer, which the program's toolkit sends
// back to the root window from its event loop on the main thread. The longest round trip is
// the longest time the main thread did not get to its events. Runs until the window is
// unmapped or destroyed (a ping still unanswered then counts for the time it waited), or until
// no answer came for 60 s. Prints one line:
//
//   pings=N longest_ms=X median_ms=Y longest_at_ms=T
//
// (T: when the longest wait started, from the first ping). Exits 2 when the display or the
// window cannot be used, 3 when the window stopped answering.
//
//   stall-probe --map
//
// Prints "ready" once it watches the root window, then, when the first top-level window is
// mapped, "mapped_ns=N" (N: the monotonic clock in nanoseconds, the clock Python's
// time.monotonic_ns() reads) and ends. For timing a program's start to its window.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

// The display, waiting up to 2 s for a server that has only just started.
xcb_connection_t* Connect() {
  for (int attempt = 0;; ++attempt) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c) || attempt == 20) return c;
    xcb_disconnect(c);
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 100);
  }
}

int WaitForMap() {
  xcb_connection_t* c = Connect();
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "stall-probe: cannot open the display\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(c),
                                                                     &std::free);
    if (!event) return 2;
    if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
    if (reinterpret_cast<xcb_map_notify_event_t*>(event.get())->event != root) continue;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now().time_since_epoch());
    std::printf("mapped_ns=%lld\n", static_cast<long long>(now.count()));
    xcb_disconnect(c);
    return 0;
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--map") == 0) return WaitForMap();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WINDOW [INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  const xcb_window_t window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const int intervalMs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  xcb_connection_t* c = Connect();
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "stall-probe: cannot open the display\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(c, "_NET_WM_PING");

  // Answers go to the root window with the structure-notify mask; the window's own unmap and
  // destruction come through its structure notifications.
  const uint32_t rootMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &rootMask);
  const uint32_t windowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK,
                                                                &windowMask))) {
    std::fprintf(stderr, "stall-probe: no window 0x%x\n", window);
    return 2;
  }

  std::vector<double> trips;
  double longest = 0;
  double longestAt = 0;
  uint32_t serial = 0;
  bool gone = false;
  bool silent = false;
  const Clock::time_point first = Clock::now();
  const int fd = xcb_get_file_descriptor(c);

  while (!gone && !silent) {
    ++serial;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = ping;
    message.data.data32[1] = serial;
    message.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    const Clock::time_point sent = Clock::now();

    bool answered = false;
    while (!answered && !gone) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c),
                                                                       &std::free);
      if (!event) {
        if (xcb_connection_has_error(c)) {
          gone = true;
          break;
        }
        if (Ms(Clock::now() - sent) > 60000) {
          silent = true;
          break;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(event.get());
          answered = m->window == root && m->type == protocols && m->data.data32[0] == ping &&
                     m->data.data32[1] == serial;
          break;
        }
        case XCB_UNMAP_NOTIFY:
          gone = reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window == window;
          break;
        case XCB_DESTROY_NOTIFY:
          gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == window;
          break;
        default:
          break;
      }
    }
    const double waited = Ms(Clock::now() - sent);
    if (answered) trips.push_back(waited);
    if (waited > longest) {
      longest = waited;
      longestAt = Ms(sent - first);
    }
    if (answered) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, intervalMs);
    }
  }

  std::vector<double> sorted = trips;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  std::printf("pings=%zu longest_ms=%.1f median_ms=%.2f longest_at_ms=%.0f\n", trips.size(),
              longest, median, longestAt);
  xcb_disconnect(c);
  return silent ? 3 : 0;
}
