/*
 * Looks up the focused element on one worker thread, which makes the AT-SPI calls. A caller puts a
 * job into the single slot waiting_, wakes the thread and waits on that job's own Answer. run()
 * takes the job, searches from the desktop down to the focus, hands the body an AtspiElement and
 * gives back the rectangle. mutex_ guards the slot, while each Answer has its own mutex, through
 * which caller and worker settle whether the body may still start.
 */
#include "platform/linux/atspi_tree.h"

#include <pthread.h>

#include <memory>

#include <atspi/atspi.h>

namespace orvo::platform {
namespace {

// Each call into an application waits at most this long.
constexpr int callTimeoutMs = 500;
// A focused element lies deep in big trees; bound the search all the same.
constexpr int deepest = 40;
constexpr int mostVisited = 5000;

// Lets Accessible own one GObject reference and drop it at the end of its scope.
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// Resets the pointer too, because GLib expects an empty error before the next call and
// selectedRange() uses the same variable again.
void drop(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    bool yes = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return yes;
}

Accessible child(AtspiAccessible* a, int index) {
    GError* error = nullptr;
    Accessible c(atspi_accessible_get_child_at_index(a, index, &error));
    drop(error);
    return c;
}

// A failed call counts as no children, so the callers' loops simply do not run.
int childCount(AtspiAccessible* a) {
    GError* error = nullptr;
    int n = atspi_accessible_get_child_count(a, &error);
    drop(error);
    return n < 0 ? 0 : n;
}

// Depth first, testing an element before its children. `visited` is shared by all branches, so
// 5000 bounds the whole search below one window, not each branch.
Accessible focusedBelow(AtspiAccessible* a, int depth, int& visited, const std::atomic<bool>& stop) {
    if (depth > deepest || ++visited > mostVisited || stop) return nullptr;
    // The caller still owns `a` and will drop its reference, so the result takes one of its own.
    if (hasState(a, ATSPI_STATE_FOCUSED)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(a)));
    int n = childCount(a);
    for (int i = 0; i < n; ++i) {
        Accessible c = child(a, i);
        if (!c) continue;
        if (auto found = focusedBelow(c.get(), depth + 1, visited, stop)) return found;
        if (stop) return nullptr;
    }
    return nullptr;
}

// The active top-level window of any application, then the focused element inside it;
// nothing once `stop` is set.
Accessible focusedElement(const std::atomic<bool>& stop) {
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    // States cached by an earlier lookup could still show a focus that has since moved.
    atspi_accessible_clear_cache(desktop.get());
    int apps = childCount(desktop.get());
    for (int i = 0; i < apps && !stop; ++i) {
        Accessible app = child(desktop.get(), i);
        if (!app) continue;
        int windows = childCount(app.get());
        for (int j = 0; j < windows && !stop; ++j) {
            Accessible window = child(app.get(), j);
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            // Each active window gets a fresh budget; one without a focused element does not end
            // the search.
            int visited = 0;
            if (auto focused = focusedBelow(window.get(), 0, visited, stop)) return focused;
        }
    }
    return nullptr;
}

// Takes ownership of `r` and frees it.
std::optional<Rect> rectOf(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out = Rect::make(r->x, r->y, r->width, r->height);
    g_free(r);
    return out;
}

// Either interface may be null: without text there is no selection and no range bounds, without a
// component no frame.
class AtspiElement final : public FocusedElement {
public:
    explicit AtspiElement(AtspiAccessible* a)
        : text_(atspi_accessible_get_text_iface(a)), component_(atspi_accessible_get_component_iface(a)) {}
    ~AtspiElement() override {
        if (text_) g_object_unref(text_);
        if (component_) g_object_unref(component_);
    }

    std::optional<TextRange> selectedRange() const override {
        if (!text_) return std::nullopt;
        GError* error = nullptr;
        int selections = atspi_text_get_n_selections(text_, &error);
        if (error) {
            drop(error);
            return std::nullopt;
        }
        if (selections > 0) {
            AtspiRange* r = atspi_text_get_selection(text_, 0, &error);
            drop(error);
            if (r) {
                // Offsets 5 and 9 become location 5, length 4. Only the first selection counts;
                // without one, the caret gives a range of length 0.
                TextRange range{r->start_offset, r->end_offset - r->start_offset};
                g_free(r);
                return range;
            }
        }
        int caret = atspi_text_get_caret_offset(text_, &error);
        if (error || caret < 0) {
            drop(error);
            return std::nullopt;
        }
        return TextRange{caret, 0};
    }

    // A range of several characters relies on its extents alone, since one character's box cannot
    // stand for it; lengths 0 and 1 can use the character call.
    std::optional<Rect> boundsForRange(TextRange range) const override {
        if (!text_) return std::nullopt;
        GError* error = nullptr;
        std::optional<Rect> bounds;
        if (range.length > 0) {
            bounds = rectOf(atspi_text_get_range_extents(text_, static_cast<gint>(range.location),
                                                         static_cast<gint>(range.location + range.length),
                                                         ATSPI_COORD_TYPE_SCREEN, &error));
            drop(error);
            if (bounds && bounds->height() > 0) return bounds;
            // Toolkits that leave range extents out still give one character's.
            if (range.length != 1) return bounds;
        }
        bounds = rectOf(atspi_text_get_character_extents(text_, static_cast<gint>(range.location), ATSPI_COORD_TYPE_SCREEN,
                                                         &error));
        drop(error);
        // Keeps the left edge and height of the character after the caret: 8x16 becomes 0x16.
        if (bounds && range.length == 0) bounds->size.width = 0;
        return bounds;
    }

    std::optional<Rect> frame() const override {
        if (!component_) return std::nullopt;
        GError* error = nullptr;
        auto r = rectOf(atspi_component_get_extents(component_, ATSPI_COORD_TYPE_SCREEN, &error));
        drop(error);
        return r;
    }

private:
    AtspiText* text_;
    AtspiComponent* component_;
};

}  // namespace

struct AtspiTree::Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<Rect> rect;
    // The body may hold on to its caller's frame: it runs only while the caller waits,
    // and a caller that gives up waits for a body that has begun (a few calls at most).
    bool abandoned = false;
    bool inBody = false;

    // Checks `abandoned` and sets `inBody` under one lock, so a caller giving up either prevents
    // the body or sees that it must wait for it.
    bool enter() {
        std::lock_guard lock(mutex);
        if (abandoned) return false;
        inBody = true;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex);
        inBody = false;
        ready.notify_all();
    }

    void give(std::optional<Rect> r) {
        std::lock_guard lock(mutex);
        rect = r;
        done = true;
        ready.notify_all();
    }
};

AtspiTree::AtspiTree() : thread_([this] { run(); }) {}

AtspiTree::~AtspiTree() {
    std::optional<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped = std::move(waiting_);
        // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
        waiting_.reset();
    }
    if (dropped) dropped->answer->give(std::nullopt);
    wake_.notify_all();
    thread_.join();
}

// The newest request wins: a job still in the slot is answered with nothing, one already taken
// runs on. The limit can be exceeded: with 50 ms, a body that starts at 40 and ends at 70 holds
// the caller until 70, and its result is discarded.
std::optional<Rect> AtspiTree::withFocusedElement(std::function<std::optional<Rect>(const FocusedElement*)> body,
                                                  std::chrono::milliseconds limit) {
    auto answer = std::make_shared<Answer>();
    std::optional<Job> replaced;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        replaced = std::move(waiting_);
        waiting_ = Job{std::move(body), answer};
    }
    // Its caller wanted the caret as it was; this one asks for it as it is now.
    if (replaced) replaced->answer->give(std::nullopt);
    wake_.notify_one();
    {
        std::unique_lock lock(answer->mutex);
        if (answer->ready.wait_for(lock, limit, [&] { return answer->done; })) return answer->rect;
        answer->abandoned = true;
        answer->ready.wait(lock, [&] { return !answer->inBody; });
    }
    // Given up: a lookup nobody waits for is not started.
    std::lock_guard lock(mutex_);
    // The slot may already hold a newer caller's job, so only this call's own is removed.
    if (waiting_ && waiting_->answer == answer) waiting_.reset();
    return std::nullopt;
}

void AtspiTree::run() {
    pthread_setname_np(pthread_self(), "orvo-atspi");
    bool available = false;
    bool tried = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || waiting_.has_value(); });
            if (stopping_) break;
            job = std::move(*waiting_);
            waiting_.reset();
        }
        if (!tried) {
            tried = true;
            // 0: connected now, 1: already (somebody else in this process).
            available = atspi_init() <= 1;
            if (available) atspi_set_timeout(callTimeoutMs, callTimeoutMs);
        }
        // Without an accessibility bus there is nothing to ask.
        std::optional<Rect> rect;
        if (available) {
            // The search uses nothing of the caller's, so it runs before enter(), and a caller can
            // give up during it without waiting.
            Accessible focused = focusedElement(stopping_);
            if (!stopping_ && job.answer->enter()) {
                if (focused) {
                    AtspiElement element(focused.get());
                    rect = job.body(&element);
                } else {
                    rect = job.body(nullptr);
                }
                job.answer->leave();
            }
        }
        // Reached without a bus and while stopping as well, so a waiting caller need not sit out
        // its limit.
        job.answer->give(rect);
    }
    if (available) atspi_exit();
}

}  // namespace orvo::platform
