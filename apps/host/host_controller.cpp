#include "host_controller.h"

#include "hostkit/core/host_paths.h"
#include "common/log/log.h"
#include "hostkit/pairing/block_list.h"
#include "hostkit/pairing/trust_store.h"
#include "hostkit/stage/stage_unavailable.h"
#include "hostkit/system/network_address.h"
#include "host_components.h"
#include "platform/linux/avahi_advertiser.h"
#include "protocol/secure/identity.h"

namespace orvo {

namespace {

// The host's lasting key from "identity.key" in the data folder; when it cannot be read
// or saved, a fresh key for this run only, and the reason.
Identity loadIdentity(const std::filesystem::path& folder, std::optional<std::string>& error) {
    try {
        return Identity::loadOrCreate(FileIdentityStore(folder / "identity.key"));
    } catch (const std::exception& e) {
        error = e.what();
        Logger::host().error("Could not load or save the host key ({}); using a new key for this run", e.what());
        return Identity(X25519PrivateKey::generate());
    }
}

}  // namespace

HostController::HostController(MainExecutor& main, IoPool& io, WorkerPool& compute, HostOptions options) {
    components_ = HostComponents::make(main.executor(), io.executors(), compute.executor());

    prompt_ = std::make_shared<TerminalPairingPrompt>(main.executor(), 0, stdout);

    const std::filesystem::path folder = HostPaths::supportDirectory();
    Identity identity = loadIdentity(folder, startupError_);
    auto trustStore = std::make_shared<TrustStore>(folder / "trusted-devices.json", main.executor());
    auto blockList = std::make_shared<BlockList>(folder / "blocked-devices.json", main.executor());

    server_ = HostServer::make(components_.serverParts, std::move(identity), trustStore, blockList, options.port,
                               options.loopbackOnly,
                               options.testPattern ? FrameSourceKind::testPattern : FrameSourceKind::screen,
                               options.alwaysStandIn);
    server_->setPairingHandler(
        [prompt = prompt_](PairingRequest request) { return prompt->ask(std::move(request)); });
}

HostController::~HostController() = default;

void HostController::start() { server_->start(); }

asio::awaitable<void> HostController::shutdown() { co_await server_->shutdown(); }

}  // namespace orvo
