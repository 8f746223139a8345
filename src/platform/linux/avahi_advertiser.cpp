/*
 * Keeps one service announced through the Avahi daemon across name collisions, daemon restarts and
 * lost connections. publish() records what is wanted and starts the client and its poll thread on
 * first use; after that the client's state callbacks drive the work, and addService() registers
 * the records whenever the daemon is running. A lost client is replaced from a timer, and the new
 * one announces the recorded service again. The state is shared with the poll thread, so once that
 * runs, outside calls take the poll's lock, while callbacks already run under it.
 */
#include "platform/linux/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <optional>
#include <string>

#include "common/log/log.h"

namespace orvo::platform {

// Everything below runs either on the poll thread (callbacks) or under the poll's lock.
struct AvahiAdvertiser::State {
    AvahiAdvertiserTimings timings;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* reconnect = nullptr;
    bool started = false;
    // Limits the log to one notice per outage; cleared when the daemon is running again.
    bool daemonAwayLogged = false;
    std::optional<ServiceAdvertisement> wanted;
    // Starts as the wanted name and survives a reconnect, so an alternative once taken stays in
    // use until the next publish().
    std::string name;  // the name in use, after collisions

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

    // Arms the single timer, made on first use and then reused; a second call moves the deadline
    // instead of adding another timer. A delay of 0 fires at the poll's next chance.
    void scheduleReconnect(std::chrono::milliseconds after) {
        timeval when{};
        avahi_elapse_time(&when, static_cast<unsigned>(after.count()), 0);
        if (reconnect) {
            api()->timeout_update(reconnect, &when);
        } else {
            reconnect = api()->timeout_new(api(), &when, &State::onReconnect, this);
        }
    }

    static void onReconnect(AvahiTimeout*, void* self) {
        auto* s = static_cast<State*>(self);
        // Disarms the timer but keeps it for the next scheduleReconnect().
        s->api()->timeout_update(s->reconnect, nullptr);
        s->dropClient();
        s->connect();
    }

    void dropClient() {
        if (client) avahi_client_free(client);  // frees the group as well
        client = nullptr;
        group = nullptr;
    }

    void connect() {
        int error = 0;
        // NO_FAIL makes a client even while the daemon is absent; it then waits in the connecting
        // state. The callback can run before this call returns, when `client` is not yet set,
        // which is why onClient works with the client it is handed.
        AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &State::onClient, this, &error);
        if (!made) {
            // No system bus at all; the daemon cannot be waited for through it.
            if (!daemonAwayLogged) {
                Logger::host().notice("Cannot reach the system bus to advertise the service: {}",
                                       avahi_strerror(error));
                daemonAwayLogged = true;
            }
            scheduleReconnect(timings.reconnect);
            return;
        }
        client = made;
    }

    static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
        auto* s = static_cast<State*>(self);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (s->daemonAwayLogged) Logger::host().notice("The Avahi daemon is back; advertising again");
            s->daemonAwayLogged = false;
            s->addService(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is being (re)settled; our records go out again after it.
            if (s->group) avahi_entry_group_reset(s->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!s->daemonAwayLogged) {
                Logger::host().notice("The Avahi daemon is not running; advertising when it starts");
                s->daemonAwayLogged = true;
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            if (!s->daemonAwayLogged) {
                Logger::host().notice("Lost the Avahi daemon ({}); advertising again when it returns",
                                       avahi_strerror(avahi_client_errno(c)));
                s->daemonAwayLogged = true;
            }
            // The client cannot be freed from inside its own callback; start afresh from the poll.
            s->group = nullptr;
            s->scheduleReconnect(std::chrono::milliseconds(0));
            break;
        }
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        auto* s = static_cast<State*>(self);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            Logger::host().notice("Advertising the service as \"{}\"", s->name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            s->takeAlternativeName();
            // The reset has to come before addService(), which leaves a group that still has
            // entries alone.
            avahi_entry_group_reset(g);
            s->addService(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            Logger::host().error("Advertising the service failed: {}",
                                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    // Avahi derives the next name from the current one, so repeated collisions count up: "Desk",
    // "Desk #2", "Desk #3". The returned string is Avahi's and is released with avahi_free.
    void takeAlternativeName() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        Logger::host().notice("The service name \"{}\" is taken; trying \"{}\"", name, alternative);
        name = alternative;
        avahi_free(alternative);
    }

    // Can be called at any time: without a wanted service or a running daemon it does nothing, and
    // the running callback calls it again later. The group is made once per client and reused.
    void addService(AvahiClient* c) {
        if (!wanted || !c || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group) group = avahi_entry_group_new(c, &State::onGroup, this);
        if (!group) {
            Logger::host().error("Could not make an Avahi entry group: {}", avahi_strerror(avahi_client_errno(c)));
            return;
        }
        // Entries are already registered or under way. To replace them, the caller resets the
        // group first.
        if (!avahi_entry_group_is_empty(group)) return;

        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : wanted->txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        // Repeats only on a collision found at once on this host, with a new name each round;
        // collisions found later on the network arrive in onGroup. Success and other errors both
        // leave the loop, so the TXT list is freed below either way.
        for (;;) {
            // Offered on all interfaces and protocols; the two nulls select the default domain and
            // this host's own name.
            int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), name.c_str(), wanted->type.c_str(),
                                                          nullptr, nullptr, wanted->port, txt);
            if (rc == AVAHI_ERR_COLLISION) {
                takeAlternativeName();
                avahi_entry_group_reset(group);
                continue;
            }
            if (rc < 0) {
                Logger::host().error("Could not add the service to Avahi: {}", avahi_strerror(rc));
                break;
            }
            rc = avahi_entry_group_commit(group);
            if (rc < 0) Logger::host().error("Could not publish the service: {}", avahi_strerror(rc));
            break;
        }
        avahi_string_list_free(txt);
    }
};

AvahiAdvertiser::AvahiAdvertiser(AvahiAdvertiserTimings timings) : state_(std::make_unique<State>()) {
    state_->timings = timings;
    state_->poll = avahi_threaded_poll_new();
}

AvahiAdvertiser::~AvahiAdvertiser() {
    if (!state_->poll) return;
    // The thread stops first so that no callback runs during the teardown. The client and the
    // timer are freed through the poll's API, so the poll itself goes last.
    if (state_->started) avahi_threaded_poll_stop(state_->poll);
    state_->dropClient();
    if (state_->reconnect) state_->api()->timeout_free(state_->reconnect);
    avahi_threaded_poll_free(state_->poll);
}

void AvahiAdvertiser::publish(ServiceAdvertisement ad) {
    auto& s = *state_;
    if (!s.poll) {
        Logger::host().error("Cannot advertise the service: no Avahi poll");
        return;
    }
    // No lock is needed yet, since the poll thread does not exist; callbacks made while connecting
    // run on this thread.
    if (!s.started) {
        s.wanted = ad;
        s.name = ad.name;
        s.connect();
        if (avahi_threaded_poll_start(s.poll) < 0) {
            Logger::host().error("Cannot advertise the service: the Avahi poll thread did not start");
            return;
        }
        s.started = true;
        return;
    }
    avahi_threaded_poll_lock(s.poll);
    s.wanted = ad;
    s.name = ad.name;
    // Drops the old records so that addService() finds the group empty. If the daemon is away, the
    // new wish waits in `wanted` for the running callback.
    if (s.group) avahi_entry_group_reset(s.group);
    s.addService(s.client);
    avahi_threaded_poll_unlock(s.poll);
}

void AvahiAdvertiser::withdraw() {
    auto& s = *state_;
    if (!s.started) {
        s.wanted.reset();
        return;
    }
    // The client and the group stay for a later publish(). With `wanted` empty, a daemon restart
    // announces nothing.
    avahi_threaded_poll_lock(s.poll);
    s.wanted.reset();
    if (s.group) avahi_entry_group_reset(s.group);
    avahi_threaded_poll_unlock(s.poll);
}

}  // namespace orvo::platform
