// Loading the plug-in the way an audio server does: the library, its factory, the
// driver interface. C++ hosts only.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "orvo_window_audio/orvo_window_audio.h"

namespace orvo_window_audio {

class PlugInLibrary {
public:
    // Throws std::runtime_error when the library, its factory or the driver interface
    // cannot be had. The library stays loaded for the process's life: the plug-in keeps
    // a thread of its own.
    explicit PlugInLibrary(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle_) throw std::runtime_error("cannot load " + path + ": " + ::dlerror());
        auto factory = reinterpret_cast<OrvoPlugInFactoryFunction>(::dlsym(handle_, ORVO_WINDOW_AUDIO_FACTORY_NAME));
        if (!factory) throw std::runtime_error(path + " has no " ORVO_WINDOW_AUDIO_FACTORY_NAME);
        const OrvoUUIDBytes type = ORVO_AUDIO_SERVER_PLUGIN_TYPE_UUID;
        void* unknown = factory(nullptr, &type);
        if (!unknown) throw std::runtime_error(path + ": the factory made no plug-in");
        void* driver = nullptr;
        auto table = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
        if (table->QueryInterface(unknown, ORVO_AUDIO_SERVER_PLUGIN_DRIVER_INTERFACE_UUID, &driver) != 0 || !driver)
            throw std::runtime_error(path + ": no driver interface");
        driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
        factory_ = factory;
    }

    AudioServerPlugInDriverRef ref() const { return driver_; }
    const AudioServerPlugInDriverInterface& operator*() const { return **driver_; }
    const AudioServerPlugInDriverInterface* operator->() const { return *driver_; }
    OrvoPlugInFactoryFunction factory() const { return factory_; }
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
    OrvoPlugInFactoryFunction factory_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace orvo_window_audio
