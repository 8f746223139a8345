/*
 * Reads and offers clipboard text through the X11 selection protocol, in which the owner keeps the
 * text and hands it over on request. A helper window stands for us in both roles. Reading posts a
 * request to the connection's executor and blocks the caller on a promise that the event handlers
 * fulfil. Writing stores the text and claims the selection from the caller's thread; the handlers
 * then answer requests from other clients. Large texts travel in chunks both ways, each step
 * driven by a property change. The stored text is shared between threads under textMutex, while
 * the read and transfer state belongs to the executor.
 */
#include "platform/linux/x11_clipboard.h"

#include <xcb/xfixes.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "platform/text_encoding.h"

namespace orvo::platform {

namespace {

// Larger answers go incrementally, in chunks of this size.
constexpr std::size_t kIncrChunk = 256 * 1024;

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

// A read of another client's text in progress.
struct Read {
    // Shared with the waiting readText(); its address also tells this read from a later one in
    // abandonRead().
    std::shared_ptr<std::promise<std::optional<std::string>>> answer;
    bool incremental = false;
    // Chunks gathered so far; used only for an incremental answer.
    std::string data;
};

// An incremental answer of ours in progress.
struct Outgoing {
    std::shared_ptr<const std::string> data;
    // Bytes already handed over, which is where the next chunk starts.
    std::size_t offset = 0;
    // The type the chunks carry; the property that announces the transfer has type INCR instead.
    xcb_atom_t type = XCB_NONE;
    std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

// Everything below runs on the connection's executor unless a comment says otherwise.
struct X11Clipboard::Selection : std::enable_shared_from_this<Selection> {
    Selection(X11Connection* connection, X11ClipboardTimings timings) : x11(connection), timings(timings) {
        c = x11->raw();
        window = x11->createHelperWindow();
        clipboard = x11->atom("CLIPBOARD");
        utf8 = x11->atom("UTF8_STRING");
        targets = x11->atom("TARGETS");
        incr = x11->atom("INCR");
        transferProperty = x11->atom("ORVO_CLIPBOARD");
    }

    // Kept apart from the constructor because weak_from_this() is empty until a shared_ptr owns
    // the object. The handlers hold weak references, so a late event does not keep the selection
    // alive or reach a dead one.
    void subscribe() {
        auto ex = x11->executor();
        auto on = [this, ex](std::uint8_t type, auto member) {
            events.push_back(x11->subscribe(type, ex, [weak = weak_from_this(), member](const X11Event& event) {
                if (auto self = weak.lock()) ((*self).*member)(event);
            }));
        };
        on(XCB_SELECTION_NOTIFY, &Selection::onSelectionNotify);
        on(XCB_SELECTION_REQUEST, &Selection::onSelectionRequest);
        on(XCB_SELECTION_CLEAR, &Selection::onSelectionClear);
        on(XCB_PROPERTY_NOTIFY, &Selection::onPropertyNotify);
        // Without XFixes there is no notice of other owners, and the change count stays at 0.
        if (x11->hasXFixes()) {
            on(static_cast<std::uint8_t>(x11->xfixesFirstEvent() + XCB_XFIXES_SELECTION_NOTIFY), &Selection::onOwnerChange);
            xcb_xfixes_select_selection_input(c, window, clipboard,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        xcb_flush(c);
    }

    // Ends the subscriptions first, then fails a pending read so that its caller need not wait out
    // the limit. Cancelled timers do nothing when their handlers run.
    void close() {
        events.clear();
        if (read) finishRead(std::nullopt);
        for (auto& [key, transfer] : outgoing) transfer.timer->cancel();
        outgoing.clear();
        xcb_destroy_window(c, window);
        xcb_flush(c);
    }

    // --- Changes of owner -------------------------------------------------------

    void onOwnerChange(const X11Event& event) {
        auto e = event.as<xcb_xfixes_selection_notify_event_t>();
        // Our own claims are not counted as changes. A selection left without an owner is, because
        // that owner is not our window.
        if (e.selection != clipboard || e.owner == window) return;
        ++count;
    }

    void onSelectionClear(const X11Event& event) {
        auto e = event.as<xcb_selection_clear_event_t>();
        if (e.selection != clipboard || e.owner != window) return;
        // A write of ours may have taken the selection back meanwhile.
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr), &std::free);
        if (owner && owner->owner == window) return;
        // Text and flag change together under the lock, so a request sees either both or neither.
        std::lock_guard lock(textMutex);
        ownText.reset();
        owned = false;
    }

    // --- Reading another client's text --------------------------------------------

    void startRead(std::shared_ptr<std::promise<std::optional<std::string>>> answer) {
        // Only one read can be in progress, as all of them share one transfer property; a newer
        // read ends the older one with nothing.
        if (read) finishRead(std::nullopt);
        read.emplace();
        read->answer = std::move(answer);
        xcb_convert_selection(c, window, clipboard, utf8, transferProperty, XCB_CURRENT_TIME);
        xcb_flush(c);
    }

    void abandonRead(const std::shared_ptr<std::promise<std::optional<std::string>>>& answer) {
        // The comparison keeps a caller that timed out from dropping a read someone else has
        // started since.
        if (read && read->answer == answer) read.reset();
    }

    void finishRead(std::optional<std::string> text) {
        if (!read) return;
        read->answer->set_value(std::move(text));
        read.reset();
    }

    // Fetches and deletes the property in one request. The length counts units of 4 bytes, and the
    // extra unit makes the request exceed the limit: a limit of 10 bytes would ask for 3 units, 12
    // bytes. If more remains, bytes_after is above zero and the server keeps the property.
    PropertyReply takeProperty() {
        return PropertyReply(
            xcb_get_property_reply(c,
                                   xcb_get_property(c, 1, window, transferProperty, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                    static_cast<std::uint32_t>(kMaxReadBytes / 4 + 1)),
                                   nullptr),
            &std::free);
    }

    // The view points into the reply and must not outlive it.
    static std::string_view bytesOf(const xcb_get_property_reply_t& reply) {
        return {static_cast<const char*>(xcb_get_property_value(&reply)),
                static_cast<std::size_t>(xcb_get_property_value_length(&reply))};
    }

    void onSelectionNotify(const X11Event& event) {
        auto e = event.as<xcb_selection_notify_event_t>();
        if (e.requestor != window || e.selection != clipboard) return;
        if (!read) {
            // The answer to a read that gave up waiting.
            if (e.property != XCB_NONE) xcb_delete_property(c, window, e.property);
            xcb_flush(c);
            return;
        }
        // No property means that the owner refused or could not convert to UTF-8.
        if (e.property == XCB_NONE) return finishRead(std::nullopt);
        auto reply = takeProperty();
        xcb_flush(c);
        if (!reply) return finishRead(std::nullopt);
        if (reply->type == incr) {
            // Deleting the property (done above) asks the owner for the first chunk.
            read->incremental = true;
            return;
        }
        // Bytes left over mean the text is larger than we accept; it is refused rather than cut
        // short.
        if (reply->type != utf8 || reply->format != 8 || reply->bytes_after > 0) return finishRead(std::nullopt);
        finishRead(std::string(bytesOf(*reply)));
    }

    void onPropertyNotify(const X11Event& event) {
        auto e = event.as<xcb_property_notify_event_t>();
        if (e.window == window) {
            // A new value that comes before the INCR answer was seen is left for
            // onSelectionNotify() to take.
            if (e.atom != transferProperty || e.state != XCB_PROPERTY_NEW_VALUE || !read || !read->incremental) return;
            auto reply = takeProperty();
            xcb_flush(c);
            if (!reply || reply->format != 8 || reply->bytes_after > 0) return finishRead(std::nullopt);
            auto chunk = bytesOf(*reply);
            // An empty chunk is the owner's sign that the text is complete.
            if (chunk.empty()) return finishRead(std::move(read->data));
            // Checked before appending, so the gathered text never grows past the limit.
            if (read->data.size() + chunk.size() > kMaxReadBytes) return finishRead(std::nullopt);
            read->data.append(chunk);
            return;
        }
        // On another client's window, a deleted property means that the requestor is ready for the
        // next chunk.
        if (e.state == XCB_PROPERTY_DELETE) sendNextChunk(e.window, e.atom);
    }

    // --- Serving our own text -------------------------------------------------------

    void onSelectionRequest(const X11Event& event) {
        auto e = event.as<xcb_selection_request_event_t>();
        if (e.owner != window) return;
        // Old clients may name no property; by convention the target's atom then serves as the
        // property.
        const xcb_atom_t property = e.property == XCB_NONE ? e.target : e.property;
        std::shared_ptr<const std::string> text;
        {
            // Takes a reference under the lock, so a write during the answer cannot change the
            // text being sent.
            std::lock_guard lock(textMutex);
            if (owned) text = ownText;
        }
        bool answered = false;
        if (text && e.selection == clipboard) {
            if (e.target == targets) {
                // TARGETS asks which formats we have. The count of 3 in the call below must match
                // this list.
                const xcb_atom_t offered[] = {targets, utf8, XCB_ATOM_STRING};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32, 3, offered);
                answered = true;
            } else if (e.target == utf8 || e.target == XCB_ATOM_STRING) {
                // The STRING target is Latin-1 by definition, so the text is converted for it.
                auto data = e.target == utf8 ? text : std::make_shared<const std::string>(latin1FromUtf8(*text));
                answered = offer(e.requestor, property, e.target, std::move(data));
            }
        }
        // Every request to our window gets this notice, refused ones too, as the requestor is
        // waiting for it. It goes out after the property is written, so the data is there when the
        // notice arrives.
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = e.time;
        reply.requestor = e.requestor;
        reply.selection = e.selection;
        reply.target = e.target;
        reply.property = answered ? property : XCB_NONE;
        xcb_send_event(c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
        xcb_flush(c);
    }

    // Text of up to 256 KiB is written whole. Anything larger is only announced here, and
    // sendNextChunk() delivers it as the requestor deletes the property.
    bool offer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::shared_ptr<const std::string> data) {
        if (data->size() <= kIncrChunk) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(data->size()), data->data());
            return true;
        }
        // The requestor deletes the property each time it has taken a chunk.
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        // Must come before the announcement is written, or the deletion that asks for the first
        // chunk could be missed.
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, mask);
        // The announced size is only a lower bound in the protocol, so capping it at 32 bits is
        // allowed.
        const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
        // A repeated request for the same window and property restarts the transfer from the
        // beginning.
        auto& transfer = outgoing[{requestor, property}];
        if (transfer.timer) transfer.timer->cancel();
        transfer = Outgoing{std::move(data), 0, type, std::make_shared<asio::steady_timer>(x11->executor())};
        armStall(requestor, property);
        return true;
    }

    // Gives the requestor a fresh time limit for its next step. Setting the expiry cancels the
    // earlier wait, whose handler then sees an error and leaves the transfer alone.
    void armStall(xcb_window_t requestor, xcb_atom_t property) {
        auto& timer = *outgoing.at({requestor, property}).timer;
        timer.expires_after(timings.transferStall);
        timer.async_wait([weak = weak_from_this(), requestor, property, t = outgoing.at({requestor, property}).timer](
                             std::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->endTransfer(requestor, property);
        });
    }

    void sendNextChunk(xcb_window_t requestor, xcb_atom_t property) {
        auto it = outgoing.find({requestor, property});
        if (it == outgoing.end()) return;
        Outgoing& transfer = it->second;
        // 600 KiB goes out as 256, 256 and 88 KiB, then as an empty chunk once the offset has
        // reached the end.
        const std::size_t length = std::min(kIncrChunk, transfer.data->size() - transfer.offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, transfer.type, 8,
                            static_cast<std::uint32_t>(length), transfer.data->data() + transfer.offset);
        xcb_flush(c);
        if (length == 0) return endTransfer(requestor, property);  // the empty chunk ends it
        transfer.offset += length;
        armStall(requestor, property);
    }

    void endTransfer(xcb_window_t requestor, xcb_atom_t property) {
        auto it = outgoing.find({requestor, property});
        if (it == outgoing.end()) return;
        it->second.timer->cancel();
        outgoing.erase(it);
        // The event mask belongs to the window, not the property, so it stays set while another
        // transfer to the same window is running.
        const bool more = std::any_of(outgoing.begin(), outgoing.end(),
                                      [requestor](const auto& entry) { return entry.first.first == requestor; });
        if (!more) {
            const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
            xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, none);
            xcb_flush(c);
        }
    }

    X11Connection* x11;  // outlives us: the clipboard that owns us holds it
    X11ClipboardTimings timings;
    xcb_connection_t* c = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, utf8 = XCB_NONE, targets = XCB_NONE, incr = XCB_NONE,
               transferProperty = XCB_NONE;
    std::vector<Subscription> events;

    std::atomic<std::int64_t> count{0};  // read from any thread
    std::mutex textMutex;                // guards ownText and owned
    std::shared_ptr<const std::string> ownText;
    std::atomic<bool> owned{false};

    std::optional<Read> read;
    // Keyed by requestor window and property, so one client can have several transfers at once.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing;
};

X11Clipboard::X11Clipboard(std::shared_ptr<X11Connection> connection, X11ClipboardTimings timings)
    : connection_(std::move(connection)), timings_(timings) {
    // Without a connection the clipboard still works as an object: reads give nothing and the
    // count is 0.
    if (!connection_) return;
    selection_ = std::make_shared<Selection>(connection_.get(), timings);
    selection_->subscribe();
}

X11Clipboard::~X11Clipboard() {
    // close() touches state that belongs to the executor, so it is handed to the connection
    // instead of being called here.
    if (selection_) connection_->runAndWait([&] { selection_->close(); });
}

std::int64_t X11Clipboard::changeCount() { return selection_ ? selection_->count.load() : 0; }

// Gives nothing while we own the selection ourselves: our own text is not returned. Otherwise the
// calling thread blocks until the answer or the read limit.
std::optional<std::string> X11Clipboard::readText() {
    // A server that has gone answers nothing; do not wait for it.
    if (!selection_ || selection_->owned || connection_->failed()) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    asio::post(selection_->x11->executor(), [selection = selection_, answer] { selection->startRead(answer); });
    if (result.wait_for(timings_.readLimit) != std::future_status::ready) {
        // Frees the slot on the executor; an answer that still arrives is then just deleted by
        // onSelectionNotify().
        asio::post(selection_->x11->executor(), [selection = selection_, answer] { selection->abandonRead(answer); });
        return std::nullopt;
    }
    return result.get();
}

std::int64_t X11Clipboard::writeText(std::string text) {
    if (!selection_ || connection_->failed()) return changeCount();
    auto& s = *selection_;
    {
        std::lock_guard lock(s.textMutex);
        // Stored before the selection is claimed, because a request may arrive as soon as the
        // server has made us the owner.
        s.ownText = std::make_shared<const std::string>(std::move(text));
        s.owned = true;
    }
    xcb_set_selection_owner(s.c, s.window, s.clipboard, XCB_CURRENT_TIME);
    // Claiming the selection has no reply of its own, so the server is asked who owns it now. If
    // it is not our window, the stored text is dropped again.
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(s.c, xcb_get_selection_owner(s.c, s.clipboard), nullptr), &std::free);
    if (!owner || owner->owner != s.window) {
        std::lock_guard lock(s.textMutex);
        s.ownText.reset();
        s.owned = false;
    }
    // Our own write does not raise the count, so a caller can compare later values with this one
    // to notice another client's change.
    return s.count.load();
}

}  // namespace orvo::platform
