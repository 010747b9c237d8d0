// Looks at an X display for the window test:
//   window_probe find <title>   prints "size WxH min WxH" of the top-level
//                               window with that title (exit 1 when none)
//   window_probe close <title>  asks that window to close, as a window
//                               manager's close button does
//   window_probe shot <file.png> saves the whole screen and prints "colours N",
//                               the number of distinct colours in it
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Only viewable windows count: GTK keeps an unmapped 10x10 leader window named
// after the program, which is "tavik" too.
bool has_title(Display* display, Window w, const char* title) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, w, &attrs) || attrs.map_state != IsViewable) return false;
  char* name = nullptr;
  bool found = XFetchName(display, w, &name) && name && std::strcmp(name, title) == 0;
  if (name) XFree(name);
  return found;
}

// Depth-first: with a window manager the application's window sits below a frame.
Window find_window(Display* display, Window under, const char* title) {
  if (has_title(display, under, title)) return under;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
  if (children) XFree(children);
  return found;
}

int find(const char* title) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window w = find_window(display, DefaultRootWindow(display), title);
  if (!w) {
    std::fprintf(stderr, "no window titled %s\n", title);
    return 1;
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display, w, &attributes);
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(display, w, &hints, &supplied);
  int min_w = (hints.flags & PMinSize) ? hints.min_width : 0;
  int min_h = (hints.flags & PMinSize) ? hints.min_height : 0;
  std::printf("size %dx%d min %dx%d\n", attributes.width, attributes.height, min_w, min_h);
  return 0;
}

int close(const char* title) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window w = find_window(display, DefaultRootWindow(display), title);
  if (!w) {
    std::fprintf(stderr, "no window titled %s\n", title);
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &event);
  XFlush(display);
  return 0;
}

int shot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixels) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixels, file, "png", &error, nullptr)) {
    std::fprintf(stderr, "save %s: %s\n", file, error->message);
    return 1;
  }
  std::set<std::uint32_t> colours;
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  std::printf("colours %zu\n", colours.size());
  g_object_unref(pixels);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "usage: window_probe find <title> | shot <file.png> (needs a display)\n");
    return 2;
  }
  std::string verb = argv[1];
  if (verb == "find") return find(argv[2]);
  if (verb == "close") return close(argv[2]);
  if (verb == "shot") return shot(argv[2]);
  return 2;
}
