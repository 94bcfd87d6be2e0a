/*
 * Keeps one process-wide Platform and passes disk errors and passed-over paths to its hooks; with
 * no hook set, a report is dropped.
 */
#include "platform/dos.h"

namespace tova {

Platform& platform() {
    static Platform installed;
    return installed;
}

void raiseDiskError(int drive, std::uint16_t code) {
    if (auto hook = platform().criticalErrorHook)
        hook(code, static_cast<std::uint16_t>(drive & 0xFF));
}

void reportPassedOver(std::string_view path, bool hostPath, PassedOver why, std::string_view detail) {
    if (auto hook = platform().passOverHook) hook(path, hostPath, why, detail);
}

}  // namespace tova
