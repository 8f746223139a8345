/* A small X client for tests: opens top-level windows as told, one command a line read
 * from the file named by its one argument (a FIFO), and reports on descriptor 3:
 *
 *   open NAME [size WxH] [at X,Y] [min WxH] [max WxH] [fixed WxH] [title TEXT|untitled]
 *        [type normal|dialog|dock|utility|none] [transient-for NAME] [desktop N|all]
 *        [maximized] [fullscreen] [iconic] [no-pid] [class INSTANCE CLASS]
 *                             -> "opened NAME XID" once the window is mapped
 *   close NAME                -> "closed NAME"
 *   replace NAME              -> closes it and opens it again: "opened NAME XID"
 *   title NAME TEXT           -> "titled NAME"
 *   quit
 *
 * A title runs to the end of its line. Unknown commands report "error ...". */
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_WINDOWS 64

/* In the numeric limits and in transientFor, zero or empty means not given. desktop needs its own
   marker because 0 is a valid desktop. */
struct spec {
    char name[64];
    int width, height, x, y;
    int minW, minH, maxW, maxH;
    char title[256];
    int untitled;
    char type[32];
    char transientFor[64];
    long desktop; /* -1: not set, -2: all */
    int maximized, fullscreen, iconic, noPid;
    char instance[64], klass[64];
};

/* A slot is free while open is 0. reported makes sure "opened" is written once per opening,
   whether openWindow() or the event loop in main() writes it. */
struct window {
    struct spec spec;
    xcb_window_t id;
    int open, reported;
};

static xcb_connection_t* c;
static xcb_screen_t* screen;
static struct window windows[MAX_WINDOWS];
static FILE* report;

/* Waits for the server's answer, creating the atom if it does not exist yet. Events that arrive
   meanwhile are queued inside xcb, which is why main() empties that queue before it polls. */
static xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

static struct window* find(const char* name) {
    for (int i = 0; i < MAX_WINDOWS; ++i)
        if (windows[i].open && strcmp(windows[i].spec.name, name) == 0) return &windows[i];
    return NULL;
}

/* Sets both the older WM_NAME and the UTF-8 _NET_WM_NAME, so window managers that read either one
   see the same bytes. */
static void setText(xcb_window_t w, const char* title) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title),
                        title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        (uint32_t)strlen(title), title);
}

/* Every property is set before the window is mapped, so a window manager finds them complete when
   it first handles the window. */
static void openWindow(struct window* slot) {
    struct spec* s = &slot->spec;
    xcb_window_t w = xcb_generate_id(c);
    /* The values must follow the order of the mask bits: background pixel first, then event mask.
       Structure events bring the map notification that main() reports. */
    uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, (int16_t)s->x, (int16_t)s->y, (uint16_t)s->width,
                      (uint16_t)s->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    /* An empty title falls back to the window's name; only "untitled" leaves the title properties
       unset. */
    if (!s->untitled) setText(w, s->title[0] ? s->title : s->name);
    /* WM_CLASS holds two strings, each with its terminator: "ab" and "C" take 2 + 1 + 2 = 5 bytes.
       Both fields hold at most 63 characters, so 128 bytes is the most that is needed. */
    char classHint[130];
    size_t a = strlen(s->instance), b = strlen(s->klass);
    memcpy(classHint, s->instance, a + 1);
    memcpy(classHint + a + 1, s->klass, b + 1);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, (uint32_t)(a + b + 2),
                        classHint);
    if (!s->noPid) {
        uint32_t pid = (uint32_t)getpid();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    xcb_size_hints_t hints;
    memset(&hints, 0, sizeof hints);
    /* The 1 marks position and size as chosen by the user, which asks the window manager to
       respect them rather than place the window itself. */
    xcb_icccm_size_hints_set_position(&hints, 1, s->x, s->y);
    xcb_icccm_size_hints_set_size(&hints, 1, s->width, s->height);
    if (s->minW > 0) xcb_icccm_size_hints_set_min_size(&hints, s->minW, s->minH);
    if (s->maxW > 0) xcb_icccm_size_hints_set_max_size(&hints, s->maxW, s->maxH);
    xcb_icccm_set_wm_normal_hints(c, w, &hints);
    if (s->iconic) {
        xcb_icccm_wm_hints_t wm;
        memset(&wm, 0, sizeof wm);
        xcb_icccm_wm_hints_set_iconic(&wm);
        xcb_icccm_set_wm_hints(c, w, &wm);
    }
    if (strcmp(s->type, "none") != 0) {
        char typeName[64];
        char upper[32];
        size_t i = 0;
        /* Converts only a to z, whatever the locale: "dialog" becomes
           "_NET_WM_WINDOW_TYPE_DIALOG". */
        for (; s->type[i] && i < sizeof upper - 1; ++i) upper[i] = (char)(s->type[i] >= 'a' && s->type[i] <= 'z' ? s->type[i] - 32 : s->type[i]);
        upper[i] = 0;
        snprintf(typeName, sizeof typeName, "_NET_WM_WINDOW_TYPE_%s", upper);
        xcb_atom_t t = atom(typeName);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (s->transientFor[0]) {
        /* The owner must be open already; an unknown name leaves the hint out without an error. */
        struct window* owner = find(s->transientFor);
        if (owner) xcb_icccm_set_wm_transient_for(c, w, owner->id);
    }
    if (s->desktop != -1) {
        /* All bits set is the value that means every desktop in _NET_WM_DESKTOP. */
        uint32_t d = s->desktop == -2 ? 0xFFFFFFFFu : (uint32_t)s->desktop;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1, &d);
    }
    /* Three is the maximum: maximizing takes two atoms, one for each direction, and fullscreen
       one. */
    xcb_atom_t states[3];
    uint32_t n = 0;
    if (s->maximized) {
        states[n++] = atom("_NET_WM_STATE_MAXIMIZED_VERT");
        states[n++] = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    if (s->fullscreen) states[n++] = atom("_NET_WM_STATE_FULLSCREEN");
    /* Writing the property directly works because the window is not mapped yet; for a mapped
       window the state is changed by a message to the root window. */
    if (n) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, n, states);
    xcb_map_window(c, w);
    xcb_flush(c);
    slot->id = w;
    slot->open = 1;
    slot->reported = 0;
    /* Desktop 0 counts here too. An unset desktop or "all" waits for the map notification instead. */
    if (s->iconic || s->desktop >= 0) {
        /* Iconic windows and those of another desktop may never be mapped; they are
         * managed all the same. */
        fprintf(report, "opened %s %u\n", s->name, w);
        slot->reported = 1;
    }
}

/* Text that does not begin with a number leaves both values untouched, so the caller's defaults
   stand. */
static int parseSize(const char* text, int* w, int* h) { return sscanf(text, "%dx%d", w, h) == 2; }

/* Splits the line in place, so the buffer must be writable. Each word is cut off as it is needed,
   which leaves the remainder intact for a title. */
static void command(char* line) {
    char* save = NULL;
    char* verb = strtok_r(line, " ", &save);
    if (!verb) return;
    /* Leaving the process closes the display connection, and the server then destroys the
       remaining windows. */
    if (strcmp(verb, "quit") == 0) exit(0);
    char* name = strtok_r(NULL, " ", &save);
    if (!name) {
        fprintf(report, "error no name\n");
        return;
    }
    if (strcmp(verb, "open") == 0) {
        struct window* slot = NULL;
        for (int i = 0; i < MAX_WINDOWS && !slot; ++i)
            if (!windows[i].open) slot = &windows[i];
        /* Names are the keys for close, replace and title, so one can belong to only one open
           window at a time. */
        if (!slot || find(name)) {
            fprintf(report, "error cannot open %s\n", name);
            return;
        }
        /* Options are gathered in a local copy, and the slot changes only once the whole line has
           been read. */
        struct spec s;
        memset(&s, 0, sizeof s);
        snprintf(s.name, sizeof s.name, "%s", name);
        s.width = 400, s.height = 300, s.x = 100, s.y = 100;
        snprintf(s.type, sizeof s.type, "normal");
        snprintf(s.instance, sizeof s.instance, "orvo-test-window");
        snprintf(s.klass, sizeof s.klass, "OrvoTestWindow");
        s.desktop = -1;
        char* word;
        while ((word = strtok_r(NULL, " ", &save))) {
            if (strcmp(word, "size") == 0) parseSize(strtok_r(NULL, " ", &save), &s.width, &s.height);
            else if (strcmp(word, "at") == 0) sscanf(strtok_r(NULL, " ", &save), "%d,%d", &s.x, &s.y);
            else if (strcmp(word, "min") == 0) parseSize(strtok_r(NULL, " ", &save), &s.minW, &s.minH);
            else if (strcmp(word, "max") == 0) parseSize(strtok_r(NULL, " ", &save), &s.maxW, &s.maxH);
            else if (strcmp(word, "fixed") == 0) {
                parseSize(strtok_r(NULL, " ", &save), &s.minW, &s.minH);
                /* Equal minimum, maximum and actual size make the window unresizable: "fixed
                   300x200" sets all three to 300x200. A later "size" would change only the actual
                   size. */
                s.maxW = s.width = s.minW;
                s.maxH = s.height = s.minH;
            } else if (strcmp(word, "untitled") == 0) s.untitled = 1;
            else if (strcmp(word, "type") == 0) snprintf(s.type, sizeof s.type, "%s", strtok_r(NULL, " ", &save));
            else if (strcmp(word, "transient-for") == 0)
                snprintf(s.transientFor, sizeof s.transientFor, "%s", strtok_r(NULL, " ", &save));
            else if (strcmp(word, "desktop") == 0) {
                char* d = strtok_r(NULL, " ", &save);
                s.desktop = strcmp(d, "all") == 0 ? -2 : atol(d);
            } else if (strcmp(word, "maximized") == 0) s.maximized = 1;
            else if (strcmp(word, "fullscreen") == 0) s.fullscreen = 1;
            else if (strcmp(word, "iconic") == 0) s.iconic = 1;
            else if (strcmp(word, "no-pid") == 0) s.noPid = 1;
            else if (strcmp(word, "class") == 0) {
                snprintf(s.instance, sizeof s.instance, "%s", strtok_r(NULL, " ", &save));
                snprintf(s.klass, sizeof s.klass, "%s", strtok_r(NULL, " ", &save));
            } else if (strcmp(word, "title") == 0) {
                /* With no delimiters, strtok_r() returns the whole remainder, spaces included.
                   That is why a title has to be the last option on its line. */
                char* rest = strtok_r(NULL, "", &save);
                snprintf(s.title, sizeof s.title, "%s", rest ? rest : "");
                break;
            }
        }
        slot->spec = s;
        openWindow(slot);
    } else if (strcmp(verb, "close") == 0 || strcmp(verb, "replace") == 0) {
        struct window* w = find(name);
        if (!w) {
            fprintf(report, "error no window %s\n", name);
            return;
        }
        xcb_destroy_window(c, w->id);
        xcb_flush(c);
        /* The spec stays in the slot, so replace can open the same window again under a new id. It
           reports only "opened", not "closed". */
        w->open = 0;
        if (strcmp(verb, "close") == 0) fprintf(report, "closed %s\n", name);
        else openWindow(w);
    } else if (strcmp(verb, "title") == 0) {
        struct window* w = find(name);
        char* rest = strtok_r(NULL, "", &save);
        if (!w) {
            fprintf(report, "error no window %s\n", name);
            return;
        }
        /* The stored spec is not changed, so a later replace returns to the title given at open.
           Unlike in open, an empty text here really sets an empty title. */
        setText(w->id, rest ? rest : "");
        xcb_flush(c);
        fprintf(report, "titled %s\n", name);
    } else {
        fprintf(report, "error unknown command %s\n", verb);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: orvo-test-window COMMAND-FIFO\n");
        return 2;
    }
    report = fdopen(3, "w");
    /* Without an open descriptor 3 the reports go to standard output, which is handy when running
       it by hand. */
    if (!report) report = stdout;
    /* Line buffering passes each report on as soon as its newline is written, even into a pipe. */
    setvbuf(report, NULL, _IOLBF, 0);
    c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    int commands = open(argv[1], O_RDWR | O_NONBLOCK); /* read-write: never sees end of file */
    if (commands < 0) {
        perror("open");
        return 1;
    }
    char buffer[4096];
    /* Counts the bytes kept at the start of buffer, which may end in an unfinished line awaiting
       the next read. */
    size_t used = 0;
    for (;;) {
        struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {commands, POLLIN, 0}};
        xcb_generic_event_t* event;
        /* Emptied before poll(), because events already read into xcb's queue no longer make the
           socket readable and would wait there unnoticed. */
        while ((event = xcb_poll_for_event(c))) {
            /* The mask removes the top bit, which marks events sent by another client. */
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                xcb_map_notify_event_t* m = (xcb_map_notify_event_t*)event;
                for (int i = 0; i < MAX_WINDOWS; ++i) {
                    /* A window can be mapped again, for example after being restored from an icon;
                       the flag keeps that from being reported as a new opening. */
                    if (windows[i].open && windows[i].id == m->window && !windows[i].reported) {
                        windows[i].reported = 1;
                        fprintf(report, "opened %s %u\n", windows[i].spec.name, windows[i].id);
                    }
                }
            }
            free(event);
        }
        if (xcb_connection_has_error(c)) return 1;
        /* An interrupted poll() leaves revents unset, so the loop starts over. */
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(commands, buffer + used, sizeof buffer - used - 1);
            if (n > 0) used += (size_t)n;
            char* newline;
            /* One read may bring several commands or part of one. From "close a" plus newline plus
               "op", 10 bytes, the first 8 are consumed and "op" moves to the front with used at 2. */
            while ((newline = memchr(buffer, '\n', used))) {
                *newline = 0;
                command(buffer);
                size_t consumed = (size_t)(newline - buffer) + 1;
                memmove(buffer, buffer + consumed, used - consumed);
                used -= consumed;
            }
            if (used == sizeof buffer - 1) used = 0; /* a line too long is dropped */
        }
    }
}
