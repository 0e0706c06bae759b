// Time from a key sent through XTest to the program's window showing it, on
// the program's display (DISPLAY). The window shows a remote terminal that
// echoes what it gets (cooked mode, echo on), with its cursor at the end of a
// line: "x" appears at the cursor and BackSpace takes it away again, so the
// cursor never moves and every measured key is drawn at the same place.
//
//   key_to_picture latency WINDOW [KEYS [GAP_MS [EVERY]]]
//     KEYS measured keys (30), GAP_MS between them (300); every EVERY-th key
//     (6) comes right after a burst of 20 keys sent with no delay (ten times
//     "a" and BackSpace, which leave the line as it was). One line per key:
//     "key N plain|after-burst MS", then "median MS" and "p90 MS".
//     With KEY_TO_PICTURE_DUMP=DIR the grabs it compares with go there.
//   key_to_picture white WINDOW
//     The box around the near-white pixels of the window and their count:
//     "X Y W H COUNT" (window pixels), or "0 0 0 0 0" when there are none.
//
// Build: gcc -O2 -o key_to_picture key_to_picture.c -lX11 -lXtst
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static Display* dpy;
static Window root;
static int win_x, win_y, win_w, win_h;  // the window on the root window

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  struct timespec t = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
  nanosleep(&t, NULL);
}

static int find_window(const char* id) {
  Window w = (Window)strtoul(id, NULL, 0), child;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  XTranslateCoordinates(dpy, w, root, 0, 0, &win_x, &win_y, &child);
  win_w = a.width;
  win_h = a.height;
  return 1;
}

// A rectangle of the window as 0xRRGGBB values (read from the root window:
// what is on the screen).
typedef struct {
  int x, y, w, h;
  unsigned* px;
} Shot;

static int grab(Shot* s) {
  XImage* im = XGetImage(dpy, root, win_x + s->x, win_y + s->y, s->w, s->h, AllPlanes, ZPixmap);
  if (!im) return 0;
  if (!s->px) s->px = malloc(sizeof(unsigned) * s->w * s->h);
  for (int y = 0; y < s->h; ++y)
    for (int x = 0; x < s->w; ++x) s->px[y * s->w + x] = XGetPixel(im, x, y) & 0xFFFFFF;
  XDestroyImage(im);
  return 1;
}

static int channel_far(unsigned a, unsigned b) {
  for (int sh = 0; sh < 24; sh += 8) {
    int d = (int)((a >> sh) & 0xFF) - (int)((b >> sh) & 0xFF);
    if (d > 40 || d < -40) return 1;
  }
  return 0;
}

// How many pixels of two grabs of the same rectangle differ clearly (a lossy
// encoding may move a colour a little).
static int distance(const Shot* a, const Shot* b) {
  int n = 0;
  for (int i = 0; i < a->w * a->h; ++i) n += channel_far(a->px[i], b->px[i]);
  return n;
}

static void copy(Shot* to, const Shot* from) {
  *to = *from;
  to->px = malloc(sizeof(unsigned) * from->w * from->h);
  memcpy(to->px, from->px, sizeof(unsigned) * from->w * from->h);
}

// Grabs until two grabs 300 ms apart are alike (at most `limit_ms`).
static void settle(Shot* s, double limit_ms) {
  Shot prev = {s->x, s->y, s->w, s->h, NULL};
  grab(&prev);
  const double until = now_ms() + limit_ms;
  for (;;) {
    sleep_ms(300);
    grab(s);
    if (distance(s, &prev) == 0 || now_ms() > until) break;
    memcpy(prev.px, s->px, sizeof(unsigned) * s->w * s->h);
  }
  free(prev.px);
}

// The box around the rows of a grab of the whole window that are mostly
// near-white (the remote terminal's page; white text elsewhere is left out);
// the count of near-white pixels in it.
static int is_white(unsigned p) { return (p >> 16 & 0xFF) >= 235 && (p >> 8 & 0xFF) >= 235 && (p & 0xFF) >= 235; }

static int white_box(const Shot* s, int* x0, int* y0, int* x1, int* y1) {
  int count = 0;
  *x0 = s->w, *y0 = s->h, *x1 = -1, *y1 = -1;
  for (int y = 0; y < s->h; ++y) {
    int row = 0, first = -1, last = -1;
    for (int x = 0; x < s->w; ++x)
      if (is_white(s->px[y * s->w + x])) {
        ++row;
        if (first < 0) first = x;
        last = x;
      }
    if (row < s->w / 5) continue;
    count += row;
    if (first < *x0) *x0 = first;
    if (last > *x1) *x1 = last;
    if (y < *y0) *y0 = y;
    if (y > *y1) *y1 = y;
  }
  return count;
}

static KeyCode key_x, key_a, key_bs;

static void tap(KeyCode k) {
  XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  XTestFakeKeyEvent(dpy, k, False, CurrentTime);
}

// Polls `s` until it is within `tol` pixels of `target`; the time it took
// from `t0`, or -1 after `limit_ms`.
static double wait_for(Shot* s, const Shot* target, int tol, double t0, double limit_ms) {
  for (;;) {
    grab(s);
    const double t = now_ms();
    if (distance(s, target) <= tol) return t - t0;
    if (t - t0 > limit_ms) return -1;
  }
}

// The grab as a PPM file, for a look at what was measured.
static void save_ppm(const Shot* s, const char* dir, const char* name) {
  if (!dir) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.ppm", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fprintf(f, "P6\n%d %d\n255\n", s->w, s->h);
  for (int i = 0; i < s->w * s->h; ++i) {
    const unsigned char rgb[3] = {s->px[i] >> 16 & 0xFF, s->px[i] >> 8 & 0xFF, s->px[i] & 0xFF};
    fwrite(rgb, 1, 3, f);
  }
  fclose(f);
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double quantile(double* v, int n, double q) {
  qsort(v, n, sizeof(double), cmp_double);
  const double pos = q * (n - 1);
  const int i = (int)pos;
  return i + 1 < n ? v[i] + (v[i + 1] - v[i]) * (pos - i) : v[i];
}

static int latency(int keys, double gap_ms, int every) {
  key_x = XKeysymToKeycode(dpy, XK_x);
  key_a = XKeysymToKeycode(dpy, XK_a);
  key_bs = XKeysymToKeycode(dpy, XK_BackSpace);
  // The place of the change: the whole window before and after a first "x".
  Shot whole = {0, 0, win_w, win_h, NULL}, before, after;
  settle(&whole, 5000);
  copy(&before, &whole);
  tap(key_x);
  XFlush(dpy);
  const double t0 = now_ms();
  while (distance(&whole, &before) == 0 && now_ms() - t0 < 10000) grab(&whole);
  settle(&whole, 5000);
  copy(&after, &whole);
  const char* dump = getenv("KEY_TO_PICTURE_DUMP");
  save_ppm(&before, dump, "before-first-key");
  save_ppm(&after, dump, "after-first-key");
  // Only the remote screen's picture counts (the toolbar shows changing
  // figures), and in it only the text line of the first change: the remote
  // pointer, lower down, goes away as the terminal hides it on a key.
  int ax0, ay0, ax1, ay1;
  white_box(&before, &ax0, &ay0, &ax1, &ay1);
  int x0 = win_w, y0 = win_h, x1 = -1, y1 = -1;
  for (int y = ay0; y <= ay1; ++y)
    for (int x = ax0; x <= ax1; ++x)
      if (channel_far(before.px[y * win_w + x], after.px[y * win_w + x]) && (y1 < 0 || y <= y0 + 60)) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
  if (x1 < 0) {
    fprintf(stderr, "key_to_picture: the first key changed nothing in the window\n");
    return 1;
  }
  // The strip: the changed box with a margin.
  Shot strip = {x0 > 8 ? x0 - 8 : 0, y0 > 4 ? y0 - 4 : 0, 0, 0, NULL};
  strip.w = (x1 + 8 < win_w ? x1 + 8 : win_w - 1) - strip.x + 1;
  strip.h = (y1 + 4 < win_h ? y1 + 4 : win_h - 1) - strip.y + 1;
  printf("strip %d %d %d %d\n", strip.x, strip.y, strip.w, strip.h);
  Shot shown_x = strip, shown_none = strip;
  shown_x.px = shown_none.px = NULL;
  grab(&shown_x);  // "x" is shown now
  tap(key_bs);
  XFlush(dpy);
  sleep_ms(50);
  settle(&strip, 5000);
  copy(&shown_none, &strip);
  save_ppm(&shown_x, dump, "strip-x");
  save_ppm(&shown_none, dump, "strip-none");
  const int apart = distance(&shown_x, &shown_none);
  const int tol = apart / 10;
  printf("pixels apart %d, tolerance %d\n", apart, tol);
  if (apart < 10) {
    fprintf(stderr, "key_to_picture: \"x\" and no \"x\" look alike\n");
    return 1;
  }
  double* ms = calloc(keys, sizeof(double));
  int n = 0;
  for (int i = 0; i < keys; ++i) {
    sleep_ms(gap_ms);
    const int burst = every > 0 && i % every == every - 1;
    if (burst) {
      for (int j = 0; j < 10; ++j) {
        tap(key_a);
        tap(key_bs);
      }
    }
    const double t0 = now_ms();
    tap(key_x);
    XFlush(dpy);
    const double took = wait_for(&strip, &shown_x, tol, t0, 5000);
    printf("key %d %s %.1f\n", i + 1, burst ? "after-burst" : "plain", took);
    fflush(stdout);
    if (took >= 0) ms[n++] = took;
    tap(key_bs);
    XFlush(dpy);
    if (wait_for(&strip, &shown_none, tol, now_ms(), 5000) < 0) {
      fprintf(stderr, "key_to_picture: the BackSpace was not shown\n");
      return 1;
    }
  }
  if (n == 0) return 1;
  printf("shown %d of %d\n", n, keys);
  const double median = quantile(ms, n, 0.5), p90 = quantile(ms, n, 0.9);
  printf("median %.1f\np90 %.1f\nmax %.1f\n", median, p90, ms[n - 1]);
  return n == keys ? 0 : 1;
}

static int white(void) {
  Shot s = {0, 0, win_w, win_h, NULL};
  if (!grab(&s)) return 1;
  int x0, y0, x1, y1;
  const int count = white_box(&s, &x0, &y0, &x1, &y1);
  if (count == 0)
    printf("0 0 0 0 0\n");
  else
    printf("%d %d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1, count);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: key_to_picture latency|white WINDOW [KEYS [GAP_MS [EVERY]]]\n");
    return 2;
  }
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "key_to_picture: no display\n");
    return 1;
  }
  root = DefaultRootWindow(dpy);
  if (!find_window(argv[2])) {
    fprintf(stderr, "key_to_picture: no window %s\n", argv[2]);
    return 1;
  }
  if (strcmp(argv[1], "white") == 0) return white();
  if (strcmp(argv[1], "latency") == 0) {
    const int keys = argc > 3 ? atoi(argv[3]) : 30;
    const double gap = argc > 4 ? atof(argv[4]) : 300;
    const int every = argc > 5 ? atoi(argv[5]) : 6;
    return latency(keys, gap, every);
  }
  fprintf(stderr, "key_to_picture: unknown mode %s\n", argv[1]);
  return 2;
}
