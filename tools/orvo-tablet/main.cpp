// orvo-tablet: a tablet peer for tests and trials. It connects to a host, prints the
// pairing code, greets it (hello, or resume), optionally picks a source, acknowledges
// every video frame (and can save the video), and prints every message it receives as
// one JSON line on standard output. With --probe it measures latency and throughput.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "annex_b.h"
#include "audio/audio_codec.h"
#include "audio_out.h"
#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/audio_packet.h"
#include "protocol/wire/control.h"
#include "protocol/wire/message.h"
#include "protocol/wire/orvo_wire.h"
#include "protocol/wire/video_frame.h"

namespace orvo::tablet {
namespace {

using namespace std::chrono_literals;

// What the command line asks for. parse fills it once from these defaults; run then takes it by
// value, so the coroutine owns its copy for the whole session and probe can borrow it by
// reference. An empty optional means the option was not given, so 0 is a real value for seconds or
// the tone.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = OrvoWire::defaultPort;
    std::filesystem::path identity;
    std::string name = "Orvo Tablet";
    std::string model = "orvo-tablet";
    Viewport viewport{1180, 820, 2};
    Quality quality = Quality::balanced;
    AudioSettings audio{};
    std::vector<std::string> features{"blocked"};
    std::int64_t protocolVersion = OrvoWire::protocolVersion;
    bool resume = false;
    bool probe = false;
    bool playAudio = false;
    // Read when playAudio is set; a sink name alone plays nothing.
    std::string audioSink;                  // empty: the default output
    std::optional<double> microphoneTone;  // Hz
    bool microphoneFlood = false;
    std::int64_t speedTestMillis = 1000;
    std::optional<Source> source;
    std::optional<std::filesystem::path> saveVideo;
    std::optional<std::string> until;  // close after the first control message of this name
    std::optional<double> seconds;     // close after this long
};

const char* usage =
    "usage: orvo-tablet [options]\n"
    "  --host ADDRESS        host to connect to (127.0.0.1)\n"
    "  --port N              port (47420)\n"
    "  --identity FILE       this tablet's key file, created 0600 when missing\n"
    "                        (default: $XDG_DATA_HOME/orvo-tablet/identity.key)\n"
    "  --name NAME           device name in hello (Orvo Tablet)\n"
    "  --model MODEL         device model in hello (orvo-tablet)\n"
    "  --viewport WxH@S      view size in points and scale (1180x820@2)\n"
    "  --quality smooth|balanced|sharp, --codec h264|hevc, --fps N, --bitrate MBPS\n"
    "  --playback, --mute-host, --microphone   audio choices in hello\n"
    "  --play-audio          play the host's sound on the default output (implies --playback)\n"
    "  --audio-sink SINK     play it on this sink instead\n"
    "  --microphone-tone HZ  send a sine as the microphone, in real time (implies --microphone)\n"
    "  --microphone-flood    send valid microphone packets as fast as the connection takes them\n"
    "                        (implies --microphone)\n"
    "  --features LIST       comma-separated features in hello (blocked); empty for none\n"
    "  --protocol-version N  protocol version in hello (2)\n"
    "  --resume              send resume instead of hello\n"
    "  --probe               measure latency (ping) and throughput (speed test), then exit\n"
    "  --speed-test MS       length of the speed test (1000)\n"
    "  --source desktop|display:N|app:ID[:WINDOW]   source to ask for after welcome\n"
    "  --save-video FILE     write the received video as an Annex B stream\n"
    "  --until NAME          disconnect after the first control message NAME (e.g. welcome)\n"
    "  --seconds S           disconnect after S seconds\n";

// Ends the process with status 2, which sets a bad command line apart from the 1 that run gives
// for a failed connection. It never returns, so parseSource needs no return value after it, and
// nothing is thrown that the handlers in parse could catch.
[[noreturn]] void fail(const std::string& text) {
    std::cerr << "orvo-tablet: " << text << "\n" << usage;
    std::exit(2);
}

// An XDG_DATA_HOME that is set but empty counts as unset. With HOME=/home/u the result is
// /home/u/.local/share/orvo-tablet/identity.key; without HOME either, the path is relative to the
// working directory.
std::filesystem::path defaultIdentity() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (data && *data) {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
    }
    return base / "orvo-tablet" / "identity.key";
}

// The rfind calls at position 0 are prefix tests. A number that does not parse makes std::stoul
// throw, so this must be called inside the try block of parse, which turns the exception into a
// usage error.
Source parseSource(const std::string& text) {
    if (text == "desktop") return Source::desktop();
    if (text.rfind("display:", 0) == 0) return Source::display(static_cast<std::uint32_t>(std::stoul(text.substr(8))));
    if (text.rfind("app:", 0) == 0) {
        std::string rest = text.substr(4);
        // Splits at the first colon after the prefix: app:editor:7 gives the ID editor and window
        // 7, while app:editor names no window. An ID that itself holds a colon cannot be written
        // this way.
        auto colon = rest.find(':');
        if (colon == std::string::npos) return Source::app(rest);
        return Source::app(rest.substr(0, colon), static_cast<std::uint32_t>(std::stoul(rest.substr(colon + 1))));
    }
    fail("bad --source " + text);
}

// Reads the options from left to right, so when one is repeated the later value wins.
Options parse(int argc, char** argv) {
    Options o;
    o.identity = defaultIdentity();
    // Takes i by reference and moves it onto the value, so the loop's own ++i then lands on the
    // next option. For --port 5000 at i = 1 it returns argv[2] and leaves i at 2. The value is
    // taken as it stands, even when it begins with dashes.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
        return argv[++i];
    };
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--host") o.host = value(i);
            else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoul(value(i)));
            else if (a == "--identity") o.identity = value(i);
            else if (a == "--name") o.name = value(i);
            else if (a == "--model") o.model = value(i);
            else if (a == "--viewport") {
                std::string v = value(i);
                // For 1180x820@2, x is 4 and at is 8: the width is the first 4 characters, the
                // height the 8 - 4 - 1 = 3 characters from index 5, and the scale what follows
                // index 8. Without an @ the height runs to the end and the scale keeps its earlier
                // value.
                auto x = v.find('x'), at = v.find('@');
                if (x == std::string::npos) fail("bad --viewport " + v);
                o.viewport.width = std::stod(v.substr(0, x));
                o.viewport.height = std::stod(v.substr(x + 1, at == std::string::npos ? std::string::npos : at - x - 1));
                if (at != std::string::npos) o.viewport.scale = std::stod(v.substr(at + 1));
            } else if (a == "--quality") {
                // A preset replaces the whole Quality, codec, frame rate and bitrate included.
                // Options that adjust one of these take effect when they come after --quality.
                std::string q = value(i);
                if (q == "smooth") o.quality = Quality::smooth;
                else if (q == "balanced") o.quality = Quality::balanced;
                else if (q == "sharp") o.quality = Quality::sharp;
                else fail("bad --quality " + q);
            } else if (a == "--codec") {
                std::string c = value(i);
                if (c == "h264") o.quality.codec = VideoCodec::h264;
                else if (c == "hevc") o.quality.codec = VideoCodec::hevc;
                else fail("bad --codec " + c);
            } else if (a == "--fps") o.quality.framesPerSecond = std::stoll(value(i));
            else if (a == "--bitrate") o.quality.bitrateMbps = std::stod(value(i));
            else if (a == "--playback") o.audio.playback = true;
            else if (a == "--play-audio") o.playAudio = o.audio.playback = true;
            else if (a == "--mute-host") o.audio.mutesHost = true;
            else if (a == "--microphone") o.audio.microphone = true;
            else if (a == "--audio-sink") o.audioSink = value(i);
            else if (a == "--microphone-flood") o.microphoneFlood = o.audio.microphone = true;
            else if (a == "--microphone-tone") {
                o.microphoneTone = std::stod(value(i));
                o.audio.microphone = true;
            }
            else if (a == "--features") {
                // The list replaces the default feature instead of adding to it, so an empty list
                // leaves none.
                o.features.clear();
                std::string list = value(i);
                std::size_t start = 0;
                // Empty pieces are dropped: "a,,b" gives a and b, because the second comma sits
                // exactly at start. The last piece has no comma, so the end of the list stands in
                // for one, and start then moves past the end and stops the loop.
                while (start < list.size()) {
                    auto comma = list.find(',', start);
                    if (comma == std::string::npos) comma = list.size();
                    if (comma > start) o.features.push_back(list.substr(start, comma - start));
                    start = comma + 1;
                }
            } else if (a == "--protocol-version") o.protocolVersion = std::stoll(value(i));
            else if (a == "--resume") o.resume = true;
            else if (a == "--probe") o.probe = true;
            else if (a == "--speed-test") o.speedTestMillis = std::stoll(value(i));
            else if (a == "--source") o.source = parseSource(value(i));
            else if (a == "--save-video") o.saveVideo = value(i);
            else if (a == "--until") o.until = value(i);
            else if (a == "--seconds") o.seconds = std::stod(value(i));
            else if (a == "--help" || a == "-h") {
                std::cout << usage;
                std::exit(0);
            } else fail("unknown option " + a);
        }
    } catch (const std::invalid_argument&) {
        // The std::sto functions throw this when the text does not begin with a number, and
        // out_of_range when the number does not fit their result type. Both end as a usage error.
        fail("a number was expected");
    } catch (const std::out_of_range&) {
        fail("a number is out of range");
    }
    return o;
}

void printLine(const nlohmann::json& line) {
    // Strings from the host may hold bytes that are not valid UTF-8; by default dump would throw
    // on them, and here they become the replacement character. The endl flushes, so a program
    // reading through a pipe sees each message as it arrives.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// One received message as a JSON line: control messages as they travel, the binary
// ones summarised.
nlohmann::json describe(const Message& m) {
    // The accessors give a null pointer for a message of another kind, so the first match decides.
    // Whatever matches none of the four is reported as input, without its content. Byte counts are
    // those of the payload, not of the whole message.
    if (const Control* c = m.control()) return json::write(*c);
    if (const VideoFrame* v = m.video()) {
        return {{"video",
                 {{"number", v->number}, {"stream", v->stream}, {"keyFrame", v->isKeyFrame},
                  {"codec", v->codec == VideoCodec::h264 ? "h264" : "hevc"}, {"width", v->width},
                  {"height", v->height}, {"bytes", v->sampleData.size()}}}};
    }
    if (const AudioPacket* a = m.audio()) {
        return {{"audio", {{"stream", a->stream}, {"sequence", a->sequence}, {"bytes", a->payload.size()}}}};
    }
    if (const Message::Filler* f = m.filler()) return {{"filler", {{"bytes", f->bytes.size()}}}};
    return {{"input", nlohmann::json::object()}};
}

// The steady clock does not jump when the system time is set, but its zero point is arbitrary. The
// values are good for differences between readings on this machine, not as dates.
std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Runs in place of the hello or resume, on a connection that run has just opened. The result is
// the exit status: 1 when the messages end before the measurement does. Exceptions from the
// connection pass through run to the handler in main.
asio::awaitable<int> probe(SecureConnection& c, const Options& o) {
    // Latency: a few pings, each answered by a pong.
    std::vector<double> rtts;
    for (std::uint32_t id = 1; id <= 5; ++id) {
        c.send(Message(Control::ping(id, nowNanos())));
        // Waits for the pong with this id before the next ping goes out, so the pings do not delay
        // one another. Other messages that arrive meanwhile are printed and passed over.
        for (;;) {
            auto m = co_await c.messages().next();
            if (!m) co_return 1;
            printLine(describe(*m));
            const Control* ctl = m->control();
            if (!ctl) continue;
            if (const auto* pong = ctl->get<Control::Case::pong>(); pong && pong->id == id) {
                // The pong brings back the time sent in the ping, so both readings come from our
                // own clock and the host's does not matter. Sent at 5,000,000 ns and answered at
                // 7,500,000 ns gives 2.5 ms.
                rtts.push_back(double(nowNanos() - pong->clientTime) / 1e6);
                break;
            }
        }
    }
    // Throughput: filler until speedTestDone.
    c.send(Message(Control::speedTest(o.speedTestMillis)));
    std::size_t bytes = 0;
    // The clock starts when the request is queued, so the measured time includes the request's way
    // to the host.
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto m = co_await c.messages().next();
        if (!m) co_return 1;
        if (const auto* f = m->filler()) {
            // Filler is counted but not printed; a line for each piece would slow the reading that
            // is being measured.
            bytes += f->bytes.size();
            continue;
        }
        printLine(describe(*m));
        if (m->control() && m->control()->kind() == Control::Case::speedTestDone) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The smallest round trip is the one least disturbed by queues and scheduling, so it comes
    // closest to the latency of the path itself.
    double best = rtts.empty() ? 0 : *std::min_element(rtts.begin(), rtts.end());
    // Bytes times 8, per second, in millions: 12,500,000 bytes in 1 second are 100 megabits per
    // second. A duration of zero reports 0 instead of dividing by it.
    printLine({{"probe",
                {{"roundTripMillis", best}, {"bytes", bytes}, {"seconds", seconds},
                 {"megabitsPerSecond", seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0.0}}}});
    c.close();
    co_return 0;
}

// A mono sine as the tablet's microphone: one 20 ms Opus packet every 20 ms until the
// session is over.
// One microphone packet of an ordinary length.
AudioPacket microphonePacket(std::uint64_t sequence, Bytes payload) {
    AudioPacket packet;
    packet.channels = 1;
    packet.stream = 1;
    packet.sequence = sequence;
    packet.captureTime = nowNanos();
    packet.frames = AudioPacket::framesPerPacket;
    packet.payload = std::move(payload);
    return packet;
}

// Runs detached and may outlive run, so it holds the connection and the stop flag by shared
// pointer, passed by value into the coroutine's own frame. A reference parameter could dangle
// after the first suspension.
asio::awaitable<void> sendTone(std::shared_ptr<SecureConnection> c, double hz, std::shared_ptr<bool> over) {
    OpusEncoder encoder(1, 32'000);
    std::vector<float> block(AudioPacket::framesPerPacket);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    for (std::uint64_t sequence = 1;; ++sequence) {
        // The frame counter runs on across blocks, so the wave continues without a jump where
        // packets meet. At 1000 Hz it repeats every 48 frames.
        for (auto& v : block) v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(frame++) / 48000));
        c->send(Message(microphonePacket(sequence, encoder.encode(block))));
        // Each deadline is 20 ms after the previous one, not after now, so time spent encoding
        // does not add up to drift. After a delay the deadlines already lie in the past, and
        // packets go out at once until the schedule is caught up.
        next += 20ms;
        timer.expires_at(next);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || *over) co_return;
    }
}

// As a misbehaving tablet would: one valid packet again and again, with sequences that
// follow on, held back only while our own send queue is full.
asio::awaitable<void> sendFlood(std::shared_ptr<SecureConnection> c, std::shared_ptr<bool> over) {
    OpusEncoder encoder(1, 32'000);
    std::vector<float> block(AudioPacket::framesPerPacket);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    // Encoded once, outside the loop, so that the encoder does not limit the packet rate.
    const Bytes payload = encoder.encode(block);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t sequence = 1; !*over; ++sequence) {
        c->send(Message(microphonePacket(sequence, payload)));
        // The pause is also what lets everything else run: one thread serves the whole program,
        // and without suspending here the receive loop would get no turn and could not set the
        // stop flag. Every 256th packet yields with a zero wait; more than 1 MiB queued waits 1
        // ms.
        if (c->queuedBytes() > 1'048'576 || sequence % 256 == 0) {
            timer.expires_after(c->queuedBytes() > 1'048'576 ? 1ms : 0ms);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
}

// One whole session; the result becomes the exit status. Failures not caught here, such as an
// address that does not parse, reach the completion handler in main.
asio::awaitable<int> run(Options o) {
    auto executor = co_await asio::this_coro::executor;
    Identity identity = Identity::loadOrCreate(FileIdentityStore(o.identity));
    // make_address accepts a numeric IPv4 or IPv6 address and throws for a host name; no name
    // lookup is done.
    asio::ip::tcp::endpoint to(asio::ip::make_address(o.host), o.port);
    std::shared_ptr<SecureConnection> c;
    try {
        auto connecting = SecureConnection::connect(executor, to, identity, 10s);
        c = co_await std::move(connecting);
    } catch (const std::exception& e) {
        std::cerr << "orvo-tablet: cannot connect to " << o.host << ":" << o.port << ": " << e.what() << "\n";
        co_return 1;
    }
    // Printed before anything is sent, so the pairing code is the first line on standard output.
    printLine({{"pairingCode", c->pairingCode()}, {"fingerprint", identity.fingerprint()}});

    // Counted from the established connection, not from program start, and it covers a probe as
    // well. The handler has its own reference to the connection. Cancelling or destroying the
    // timer completes the wait with an error, and then nothing is closed.
    std::optional<asio::steady_timer> deadline;
    if (o.seconds) {
        deadline.emplace(executor);
        deadline->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*o.seconds)));
        deadline->async_wait([c](std::error_code ec) {
            if (!ec) c->close();
        });
    }

    if (o.probe) co_return co_await probe(*c, o);

    // A resume carries none of the names, viewport, quality, audio choices or features; those
    // options matter for a hello.
    if (o.resume) {
        c->send(Message(Control::resume()));
    } else {
        Hello hello;
        hello.protocolVersion = o.protocolVersion;
        hello.deviceName = o.name;
        hello.deviceModel = o.model;
        hello.viewport = o.viewport;
        hello.quality = o.quality;
        hello.audio = o.audio;
        hello.features = o.features;
        c->send(Message(Control::hello(hello)));
    }

    std::unique_ptr<AudioOut> sound;
    if (o.playAudio) {
        try {
            sound = std::make_unique<AudioOut>(o.audioSink);
        } catch (const std::exception& e) {
            std::cerr << "orvo-tablet: cannot play sound: " << e.what() << "\n";
            co_return 1;
        }
    }

    std::optional<std::ofstream> video;
    if (o.saveVideo) {
        video.emplace(*o.saveVideo, std::ios::binary | std::ios::trunc);
        if (!*video) {
            std::cerr << "orvo-tablet: cannot write " << o.saveVideo->string() << "\n";
            co_return 1;
        }
    }

    // On the heap because the detached senders may still look at it after run has returned. It is
    // created after the last early return, so no sender starts in a session that has failed to set
    // up.
    auto over = std::make_shared<bool>(false);
    if (o.microphoneTone) asio::co_spawn(executor, sendTone(c, *o.microphoneTone, over), asio::detached);
    if (o.microphoneFlood) asio::co_spawn(executor, sendFlood(c, over), asio::detached);

    int status = 0;
    for (;;) {
        std::optional<Message> m;
        // An exception means the connection broke and gives status 1; an empty result is an
        // orderly end and leaves it at 0, as does a match with --until.
        try {
            m = co_await c->messages().next();
        } catch (const std::exception& e) {
            std::cerr << "orvo-tablet: connection ended: " << e.what() << "\n";
            status = 1;
            break;
        }
        if (!m) break;
        printLine(describe(*m));
        // The pointers from audio(), video() and control() refer into m, so they must not be kept
        // past this round of the loop.
        if (const AudioPacket* a = m->audio(); a && sound) sound->receive(*a);
        if (const VideoFrame* v = m->video()) {
            if (video) {
                Bytes annex = annexB(*v);
                video->write(reinterpret_cast<const char*>(annex.data()), static_cast<std::streamsize>(annex.size()));
                // Flushed after each frame, so the file can be read while the session runs and
                // holds the frames so far if the process is stopped. The acknowledgement follows
                // the write, so a slow disk delays it.
                video->flush();
            }
            c->send(Message(Control::frameAck(FrameAck{v->number, 0})));
        }
        if (const Control* ctl = m->control()) {
            // The source is asked for once the host has answered the greeting. This stands before
            // the --until check, so with --until welcome the request is still handed to the
            // connection before it closes.
            if (o.source && (ctl->kind() == Control::Case::welcome || ctl->kind() == Control::Case::resumed))
                c->send(Message(Control::setSource(*o.source)));
            if (o.until && ctl->name() == *o.until) {
                c->close();
                break;
            }
        }
    }
    // Both steps let io.run in main come to an end: the timer no longer waits out its time, and a
    // running sender leaves at its next look at the flag.
    if (deadline) deadline->cancel();
    *over = true;
    co_return status;
}

}  // namespace
}  // namespace orvo::tablet

// Options are parsed before the io_context exists, so a bad command line ends the process before
// any connection is tried.
int main(int argc, char** argv) {
    auto options = orvo::tablet::parse(argc, argv);
    asio::io_context io;
    // Stays 1 when a signal stops the loop, since the completion handler of run then gets no
    // chance to set it.
    int status = 1;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        // Stopping abandons run where it is suspended, so its closing steps after the receive loop
        // are skipped.
        if (!ec) io.stop();
    });
    asio::co_spawn(io, orvo::tablet::run(std::move(options)), [&](std::exception_ptr e, int result) {
        if (e) {
            try {
                // Rethrowing is how the text inside an exception_ptr is reached.
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::cerr << "orvo-tablet: " << x.what() << "\n";
            }
            status = 1;
        } else {
            status = result;
        }
        // The pending signal wait counts as work; without this cancel, io.run would go on waiting
        // for a signal after the session is over.
        signals.cancel();
    });
    io.run();
    return status;
}
