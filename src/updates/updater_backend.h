#pragma once
// What the updates model drives: an updater that checks a feed and downloads on its own
// schedule, and calls its delegate on the main executor before each feed request, when a
// feed has loaded, and when a downloaded update is ready to install.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Extra query parameters for the next feed request (name, value).
    virtual std::vector<std::pair<std::string, std::string>> feedParameters() = 0;
    // A feed request has loaded completely.
    virtual void feedFinishedLoading() = 0;
    // A verified update is ready; `installNow` installs it and restarts the program. True:
    // the delegate takes charge of running it.
    virtual bool readyToInstall(const std::string& displayVersion, std::function<void()> installNow) = 0;
};

// What a check the user asked for came to, for the small result dialog.
struct UserCheckResult {
    enum class Kind { upToDate, found, failed };
    Kind kind = Kind::upToDate;
    std::string text;  // the version found, or the failure
};

// The dialog's text for a result.
std::string describe(const UserCheckResult& result);

class UpdaterBackend {
public:
    virtual ~UpdaterBackend() = default;
    // The delegate stays valid until stop(); calls come on the main executor.
    virtual void setDelegate(UpdaterDelegate* delegate) = 0;
    virtual void setUserAgent(std::string userAgent) = 0;
    virtual void setAutomaticChecks(bool on) = 0;
    virtual void setAutomaticDownloads(bool on) = 0;
    virtual void start() = 0;
    // No delegate call after it returns.
    virtual void stop() = 0;
    // A check, download or install is running.
    virtual bool sessionInProgress() const = 0;
    virtual void checkInBackground() = 0;
    // A check the user asked for; its result goes to `done` on the main executor.
    virtual void checkNow(std::function<void(UserCheckResult)> done) = 0;
    // The updater's own name, for the user agent.
    virtual std::string name() const = 0;
};

}  // namespace orvo
