/* A tiny X client for the end-to-end tests, compiled by the test itself.
 *   x_fixture grab <keycode> <modifier mask>   holds a passive key grab on the root
 *   x_fixture window <class> <title> <w> <h> <x> <y>   maps one normal window
 *   x_fixture manager [silent|astray]   a clipboard manager that keeps image/png when asked;
 *                       silent: one that never answers; astray: one that answers a window it made itself
 *   x_fixture ask <target>...   asks the clipboard for each target alone, then in one MULTIPLE
 * It prints "ready" once the request went through and then waits to be ended. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t *c, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}


/* A clipboard manager as the freedesktop hand-over has it: owns
 * CLIPBOARD_MANAGER; asked for SAVE_TARGETS, it converts CLIPBOARD to TARGETS,
 * then to MULTIPLE for image/png, takes the clipboard over, answers the asker
 * and serves the picture it kept. Prints "asked" for each SAVE_TARGETS request
 * and "kept <bytes>" for each copy. A silent one only prints "asked"; an astray
 * one answers at once, naming its own window as the requestor. */
static int manager(xcb_connection_t *c, xcb_screen_t *s, const char *mode) {
  const int silent = !strcmp(mode, "silent"), astray = !strcmp(mode, "astray");
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, 0, w, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, NULL);
  xcb_atom_t clipboard = atom(c, "CLIPBOARD"), manager_atom = atom(c, "CLIPBOARD_MANAGER"),
             save = atom(c, "SAVE_TARGETS"), targets = atom(c, "TARGETS"), multiple = atom(c, "MULTIPLE"),
             pair = atom(c, "ATOM_PAIR"), png = atom(c, "image/png"), got_targets = atom(c, "FIXTURE_TARGETS"),
             got_pairs = atom(c, "FIXTURE_PAIRS"), got_png = atom(c, "FIXTURE_PNG");
  xcb_set_selection_owner(c, w, manager_atom, XCB_CURRENT_TIME);
  xcb_flush(c);
  printf("ready\n");
  fflush(stdout);
  xcb_selection_request_event_t asker = {0};
  char *kept = NULL;
  uint32_t kept_length = 0;
  xcb_generic_event_t *ev;
  while ((ev = xcb_wait_for_event(c))) {
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      xcb_selection_request_event_t *r = (xcb_selection_request_event_t *)ev;
      xcb_selection_notify_event_t n = {XCB_SELECTION_NOTIFY, 0, 0, r->time, r->requestor, r->selection, r->target,
                                        XCB_ATOM_NONE};
      if (r->selection == manager_atom && r->target == save) {
        printf("asked\n");
        fflush(stdout);
        if (astray) {
          n.requestor = w;
          n.property = r->property;
          xcb_send_event(c, 0, r->requestor, 0, (const char *)&n);
        }
        if (silent || astray) {
          free(ev);
          xcb_flush(c);
          continue;
        }
        asker = *r;
        xcb_convert_selection(c, w, clipboard, targets, got_targets, XCB_CURRENT_TIME);
        free(ev);
        xcb_flush(c);
        continue;
      }
      if (r->selection == clipboard && r->target == targets) {
        xcb_atom_t list[] = {targets, png};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 2, list);
        n.property = r->property;
      } else if (r->selection == clipboard && r->target == png && kept) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, png, 8, kept_length, kept);
        n.property = r->property;
      }
      xcb_send_event(c, 0, r->requestor, 0, (const char *)&n);
    } else if (type == XCB_SELECTION_NOTIFY) {
      xcb_selection_notify_event_t *n = (xcb_selection_notify_event_t *)ev;
      if (n->target == targets && n->property != XCB_ATOM_NONE) {
        xcb_atom_t pairs[2] = {png, got_png};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, got_pairs, pair, 32, 2, pairs);
        xcb_convert_selection(c, w, clipboard, multiple, got_pairs, XCB_CURRENT_TIME);
      } else if (n->target == multiple) {
        xcb_get_property_reply_t *p =
            xcb_get_property_reply(c, xcb_get_property(c, 1, w, got_png, png, 0, 1 << 24), NULL);
        int ok = p && p->type == png && xcb_get_property_value_length(p) > 0;
        if (ok) {
          free(kept);
          kept_length = (uint32_t)xcb_get_property_value_length(p);
          kept = malloc(kept_length);
          memcpy(kept, xcb_get_property_value(p), kept_length);
          xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
          printf("kept %u\n", kept_length);
          fflush(stdout);
        }
        free(p);
        xcb_selection_notify_event_t answer = {XCB_SELECTION_NOTIFY, 0, 0, asker.time, asker.requestor,
                                               manager_atom, save, ok ? asker.property : XCB_ATOM_NONE};
        xcb_send_event(c, 0, asker.requestor, 0, (const char *)&answer);
      }
    }
    free(ev);
    xcb_flush(c);
  }
  return 0;
}

static xcb_selection_notify_event_t *wait_notify(xcb_connection_t *c) {
  xcb_generic_event_t *ev;
  while ((ev = xcb_wait_for_event(c))) {
    if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY) return (xcb_selection_notify_event_t *)ev;
    free(ev);
  }
  return NULL;
}

/* Prints one answer: "<how> <target> <type> <format> <length> <hex of up to
 * 64 bytes>", or "<how> <target> refused" for property None. */
static void print_answer(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, const char *how,
                         const char *target) {
  if (property == XCB_NONE) {
    printf("%s %s refused\n", how, target);
    return;
  }
  xcb_get_property_reply_t *p =
      xcb_get_property_reply(c, xcb_get_property(c, 1, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), NULL);
  if (!p || p->type == XCB_NONE) {
    printf("%s %s missing\n", how, target);
    free(p);
    return;
  }
  xcb_get_atom_name_reply_t *name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, p->type), NULL);
  int length = xcb_get_property_value_length(p);
  printf("%s %s %.*s %u %d ", how, target, name ? xcb_get_atom_name_name_length(name) : 0,
         name ? xcb_get_atom_name_name(name) : "", p->format, length);
  const unsigned char *v = xcb_get_property_value(p);
  for (int i = 0; i < length && i < 64; i++) printf("%02x", v[i]);
  printf("\n");
  free(name);
  free(p);
}

/* A requestor of the CLIPBOARD: asks for each target alone, then for all of
 * them in one MULTIPLE request, and prints each answer ("alone ..." and
 * "multiple ..."). */
static int ask(xcb_connection_t *c, xcb_screen_t *s, int n, char **targets) {
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, 0, w, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, NULL);
  xcb_atom_t clipboard = atom(c, "CLIPBOARD"), alone = atom(c, "FIXTURE_ALONE"), pairs_at = atom(c, "FIXTURE_PAIRS");
  xcb_atom_t pairs[64];
  if (n > 32) n = 32;
  for (int i = 0; i < n; i++) {
    xcb_atom_t t = atom(c, targets[i]);
    xcb_convert_selection(c, w, clipboard, t, alone, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_selection_notify_event_t *got = wait_notify(c);
    if (!got) return 2;
    print_answer(c, w, got->property, "alone", targets[i]);
    free(got);
    char name[32];
    snprintf(name, sizeof name, "FIXTURE_P%d", i);
    pairs[2 * i] = t;
    pairs[2 * i + 1] = atom(c, name);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pairs_at, atom(c, "ATOM_PAIR"), 32, 2 * n, pairs);
  xcb_convert_selection(c, w, clipboard, atom(c, "MULTIPLE"), pairs_at, XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_selection_notify_event_t *got = wait_notify(c);
  if (!got) return 2;
  if (got->property == XCB_NONE) {
    printf("multiple refused\n");
    return 0;
  }
  xcb_get_property_reply_t *answered =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, pairs_at, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), NULL);
  const xcb_atom_t *back = answered ? xcb_get_property_value(answered) : NULL;
  int count = answered ? xcb_get_property_value_length(answered) / 4 : 0;
  for (int i = 0; i < n; i++) print_answer(c, w, 2 * i + 1 < count ? back[2 * i + 1] : XCB_NONE, "multiple", targets[i]);
  free(answered);
  free(got);
  return 0;
}

int main(int argc, char **argv) {
  xcb_connection_t *c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if ((argc == 2 || argc == 3) && !strcmp(argv[1], "manager")) return manager(c, s, argc == 3 ? argv[2] : "keep");
  if (argc >= 3 && !strcmp(argv[1], "ask")) return ask(c, s, argc - 2, argv + 2);
  if (argc == 4 && !strcmp(argv[1], "grab")) {
    xcb_keycode_t key = (xcb_keycode_t)atoi(argv[2]);
    uint16_t mods = (uint16_t)atoi(argv[3]);
    xcb_generic_error_t *e =
        xcb_request_check(c, xcb_grab_key_checked(c, 1, s->root, mods, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (e) {
      printf("refused %d\n", e->error_code);
      fflush(stdout);
      return 3;
    }
  } else if (argc == 8 && !strcmp(argv[1], "window")) {
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {s->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, atoi(argv[6]), atoi(argv[7]), atoi(argv[4]), atoi(argv[5]), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    /* WM_CLASS is "instance\0class\0" */
    char cls[512];
    int n = snprintf(cls, sizeof cls, "%s", argv[2]);
    n += 1 + snprintf(cls + n + 1, sizeof cls - n - 1, "%s", argv[2]);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, n + 1, cls);
    xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), utf8, 8, strlen(argv[3]), argv[3]);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(argv[3]), argv[3]);
    uint32_t pid = (uint32_t)getpid();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    /* ask the window manager for the position given */
    uint32_t hints[18] = {0};
    hints[0] = 1 | 2 | 4 | 8; /* USPosition | USSize | PPosition | PSize */
    hints[1] = atoi(argv[6]);
    hints[2] = atoi(argv[7]);
    hints[3] = atoi(argv[4]);
    hints[4] = atoi(argv[5]);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c, w);
    printf("window %u\n", w);
  } else {
    fprintf(stderr,
            "usage: x_fixture grab <keycode> <mods> | window <class> <title> <w> <h> <x> <y> | manager "
            "[silent|astray] | ask <target>...\n");
    return 1;
  }
  xcb_flush(c);
  printf("ready\n");
  fflush(stdout);
  xcb_generic_event_t *ev;
  while ((ev = xcb_wait_for_event(c))) free(ev);
  return 0;
}
