// The parts of the platform layer that are the same on every system.
#include "platform_common.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

namespace rowlens_platform {

bool operator==(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

held_folder::held_folder(held_folder&& other) noexcept
    : path(std::move(other.path)), descriptor(std::exchange(other.descriptor, -1))
{
}

held_target::~held_target()
{
    if (stream != nullptr)
        std::fclose(stream);
}

bool unnamed_files_allowed = true;

namespace {

struct signal_removal {
    volatile std::sig_atomic_t held = 0;
    bool folder = false;
    char path[4096] = {};
};
signal_removal signal_removals[4];

} // namespace

// C linkage, as a handler given to std::signal has; static, so that the
// library exports no name of its own outside its namespaces.
extern "C" {
static void remove_on_signal(int signal)
{
    for (const signal_removal& removal : signal_removals)
        if (removal.held != 0)
            remove_in_signal_handler(removal.path, removal.folder);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
}

int remove_on_termination_signal(const std::string& path, bool folder)
{
    static const bool handled = [] {
        for (const int signal : termination_signals())
            // One ignored (nohup, or a shell's trap '') stays ignored.
            if (std::signal(signal, remove_on_signal) == SIG_IGN)
                std::signal(signal, SIG_IGN);
        return true;
    }();
    (void)handled;
    if (path.size() >= sizeof signal_removals[0].path)
        return -1;
    for (std::size_t slot = 0; slot < std::size(signal_removals); ++slot) {
        signal_removal& removal = signal_removals[slot];
        if (removal.held != 0)
            continue;
        removal.folder = folder;
        std::memcpy(removal.path, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_release);
        removal.held = 1;
        return static_cast<int>(slot);
    }
    return -1;
}

void keep_on_termination_signal(int slot)
{
    if (slot >= 0)
        signal_removals[slot].held = 0;
}

} // namespace rowlens_platform
