/*
 * Gives one display the stage's plain colour and keeps a one-pixel picture of it on disk. The
 * display is found by number in the online list, the picture is ensured, and the backdrop is then
 * shown by monitor name. The picture is written only when no file exists at its path.
 */
#include "hostkit/stage/stage_wallpaper.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <system_error>

#include "common/atomic_file.h"
#include "hostkit/core/host_paths.h"
#include "hostkit/stage/virtual_displays.h"

namespace orvo {

namespace {

// One RGBA pixel of the stage colour as PNG.
std::optional<Bytes> pictureData() {
    std::uint8_t pixel[4] = {StageWallpaper::color.red, StageWallpaper::color.green, StageWallpaper::color.blue, 255};
    // The pixbuf borrows the array without copying it, so it must not outlive `pixel`. The row
    // stride of 4 is one pixel of four channels.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> image(
        gdk_pixbuf_new_from_data(pixel, GDK_COLORSPACE_RGB, TRUE, 8, 1, 1, 4, nullptr, nullptr), &g_object_unref);
    if (!image) return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(image.get(), &buffer, &length, "png", nullptr, nullptr)) return std::nullopt;
    // Copied because the buffer is GLib's and has to be released with g_free.
    Bytes data(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return data;
}

}  // namespace

std::optional<std::filesystem::path> StageWallpaper::imagePath() {
    const auto folder = HostPaths::supportDirectory();
    const auto path = folder / "stage-background.png";
    std::error_code ec;
    // With an error code this does not throw; a failed check counts as missing.
    if (std::filesystem::exists(path, ec)) return path;
    auto data = pictureData();
    if (!data) return std::nullopt;
    try {
        createPrivateDirectories(folder);
    } catch (const std::exception&) {
        // The write below tells whether the folder is usable.
    }
    try {
        writeFileAtomically(path, ByteView(*data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return path;
}

void StageWallpaper::apply(platform::VirtualMonitors& monitors, std::uint32_t display) {
    auto list = VirtualDisplays::online(monitors);
    if (!list) return;
    for (const auto& m : *list) {
        if (m.id != display) continue;
        // The backdrop itself needs only the colour, but without the picture none is shown.
        if (!imagePath()) return;
        monitors.showBackdrop(m.name, color);
        return;
    }
}

}  // namespace orvo
