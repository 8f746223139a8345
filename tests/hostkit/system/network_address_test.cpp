/*
 * Checks how the host's addresses are classified, filtered and ordered, first on hand-made entries
 * and then on real interfaces. The real case takes two tests: one starts a child process in its
 * own network namespace, and the other, running in that child, sets up interfaces and prints what
 * it finds. A single line starting with ADDRESSES carries the result back through the child's
 * output, so both tests must agree on its format.
 */
#include "hostkit/system/network_address.h"

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/private_namespace.h"
#include "support/test_child.h"

namespace orvo {
namespace {

using Kind = NetworkAddress::Kind;
using Entry = NetworkAddress::InterfaceEntry;

constexpr unsigned up = IFF_UP | IFF_RUNNING;

Entry v4(std::string host, unsigned flags = up) { return {AF_INET, flags, std::move(host)}; }

TEST(NetworkAddress, ClassifiesTheSharedAddressSpaceAsTailscale) {
    struct Row {
        const char* address;
        Kind kind;
    } rows[] = {
        {"100.64.0.1", Kind::tailscale},      {"100.127.255.254", Kind::tailscale}, {"100.100.100.100", Kind::tailscale},
        {"100.63.255.255", Kind::local},      {"100.128.0.1", Kind::local},         {"10.0.0.1", Kind::local},
        {"192.168.1.9", Kind::local},         {"100.64.0", Kind::local},            {"100.64.0.1.5", Kind::local},
        {"100..64.0.1", Kind::tailscale},  // empty pieces are dropped
        {"100.64.x.0.1", Kind::tailscale},  // so are pieces that are not numbers
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(NetworkAddress::classify(r.address), r.kind);
    }
}

TEST(NetworkAddress, FilterTable) {
    struct Row {
        const char* what;
        std::vector<Entry> entries;
        std::vector<NetworkAddress> expected;
    } rows[] = {
        {"only loopback", {v4("127.0.0.1", up | IFF_LOOPBACK)}, {}},
        {"nothing at all", {}, {}},
        {"down interface", {v4("10.1.2.3", IFF_BROADCAST)}, {}},
        {"IPv6 never listed", {{AF_INET6, up, "fd00::1"}, {AF_INET6, up, "fe80::1"}}, {}},
        {"entry without address", {{0, up, std::nullopt}}, {}},
        {"conversion failed", {{AF_INET, up, std::nullopt}}, {}},
        {"link-local left out", {v4("169.254.12.7"), v4("10.0.0.1")}, {{"10.0.0.1", Kind::local}}},
        {"tunnel counts", {v4("100.64.0.1", IFF_UP | IFF_POINTOPOINT)}, {{"100.64.0.1", Kind::tailscale}}},
        {"tailscale range edges",
         {v4("100.128.0.1"), v4("100.127.255.254"), v4("100.63.255.255"), v4("100.64.0.1")},
         {{"100.128.0.1", Kind::local},
          {"100.63.255.255", Kind::local},
          {"100.127.255.254", Kind::tailscale},
          {"100.64.0.1", Kind::tailscale}}},
        {"same address on two interfaces", {v4("192.168.1.4"), v4("192.168.1.4")}, {{"192.168.1.4", Kind::local}}},
        {"text order, not numeric",
         {v4("10.0.0.2"), v4("192.168.1.9"), v4("10.0.0.10"), v4("192.168.1.10")},
         {{"10.0.0.10", Kind::local}, {"10.0.0.2", Kind::local}, {"192.168.1.10", Kind::local}, {"192.168.1.9", Kind::local}}},
        {"tailscale after every local", {v4("100.64.0.1"), v4("192.168.1.9")},
         {{"192.168.1.9", Kind::local}, {"100.64.0.1", Kind::tailscale}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(NetworkAddress::fromEntries(r.entries), r.expected);
    }
}

// Real interfaces in a network namespace of the test's own.
TEST(NetworkAddress, ReadsRealInterfaces) {
    test::ChildOptions options;
    options.beforeExec = [] {
        // Without its own namespace the child would change the machine's real interfaces, so it
        // ends here instead. _exit skips the exit handlers and buffered output inherited from the
        // parent process.
        if (test::enterPrivateNamespaces(CLONE_NEWNET) != 0) ::_exit(90);
    };
    auto result = test::runTestInChild("DISABLED_NetworkNamespaceChild.ListsAddresses", std::move(options));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto begin = result.out.find("ADDRESSES ");
    ASSERT_NE(begin, std::string::npos) << result.out;
    // Cuts the one line out of the test framework's other output. If no newline follows, the
    // length is still large enough to take the rest.
    auto line = result.out.substr(begin, result.out.find('\n', begin) - begin);
    EXPECT_EQ(line, "ADDRESSES 10.0.0.10/local 10.0.0.2/local 192.168.77.9/local 100.64.0.1/tailscale");
}

// Error text is merged into standard output, so a failing command's message lands beside the
// test's own output. Only exit status 0 counts as success.
bool run(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// Dummy interfaces where the kernel has them, else the first end of a veth pair.
bool addInterface(const std::string& name) {
    // The veth form runs only if the dummy one fails. Its other end gets the name with a "p"
    // added, such as orvo0p, and is given no address.
    return run("ip link add " + name + " type dummy") || run("ip link add " + name + " type veth peer name " + name + "p");
}

// Needs a network namespace of its own, with the right to configure it. The DISABLED_ prefix keeps
// it out of ordinary runs.
TEST(DISABLED_NetworkNamespaceChild, ListsAddresses) {
    // Loopback starts down in a new namespace; bringing it up gives the filter a loopback address
    // to leave out.
    ASSERT_TRUE(run("ip link set lo up"));
    for (const char* name : {"orvo0", "orvo1", "orvo2"}) ASSERT_TRUE(addInterface(name)) << name;
    ASSERT_TRUE(run("ip addr add 100.64.0.1/32 dev orvo0"));
    ASSERT_TRUE(run("ip addr add 192.168.77.9/24 dev orvo0"));
    ASSERT_TRUE(run("ip addr add 10.0.0.2/32 dev orvo0"));
    ASSERT_TRUE(run("ip addr add 169.254.1.1/16 dev orvo1"));
    ASSERT_TRUE(run("ip addr add 10.0.0.10/32 dev orvo1"));
    ASSERT_TRUE(run("ip addr add 10.0.0.2/32 dev orvo1"));
    ASSERT_TRUE(run("ip addr add 10.9.9.9/32 dev orvo2"));  // stays down
    ASSERT_TRUE(run("ip link set orvo0 up"));
    ASSERT_TRUE(run("ip link set orvo1 up"));
    // With nodad the address skips duplicate detection and is usable at once, so the IPv6 filter
    // has a settled address to drop.
    ASSERT_TRUE(run("ip -6 addr add fd00::1/64 dev orvo0 nodad"));
    std::string line = "ADDRESSES";
    // Each address brings its own leading space. With none found, the line lacks the space that
    // the parent searches for, and the parent fails showing the whole output.
    for (const auto& a : NetworkAddress::current())
        line += " " + a.address + (a.kind == Kind::tailscale ? "/tailscale" : "/local");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace orvo
